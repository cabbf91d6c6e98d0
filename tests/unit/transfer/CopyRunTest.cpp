/*
 * Runs CopyRun through scripted copies and compares the full course of each run with an expected
 * text. drive() asks next() what to do, replies to Ask with answer() and to Transfer with ended(),
 * and repeats until Finished. The run moves on only through these replies, so each step needs its
 * matching reply before the next item can come up.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/transfer/CopyRun.h"

namespace transfer {
namespace {

// Drives a run to its end the way the window does, with scripted overwrite answers and
// transfer outcomes, and writes down what it was told: "ask b", "send a 100/300", "end".
std::string drive(CopyRun& run, std::deque<OverwriteAnswer> answers, std::deque<bool> outcomes) {
    std::string trace;
    // The limit turns a run that never finishes into a failed comparison with "no end" instead of
    // a hanging test.
    for (int guard = 0; guard < 100; ++guard) {
        switch (run.next()) {
            case CopyRun::Step::Ask:
                trace += "ask " + run.current().name + "; ";
                // A question beyond the script shows up in the trace, so asking too often fails
                // the test.
                if (answers.empty()) return trace + "no answer";
                run.answer(answers.front());
                answers.pop_front();
                break;
            case CopyRun::Step::Transfer:
                // Progress counts 100 per item by position in the list, not by items sent: when c
                // is refused, d still starts at 300 of 400.
                trace += "send " + run.current().name + " " + std::to_string(run.progressBase()) +
                         "/" + std::to_string(run.progressMaximum()) + "; ";
                // Transfers without a scripted outcome succeed, so a case lists outcomes only when
                // one must fail.
                run.ended(outcomes.empty() ? true : outcomes.front());
                if (!outcomes.empty()) outcomes.pop_front();
                break;
            case CopyRun::Step::Finished:
                return trace + "end";
        }
    }
    return trace + "no end";
}

std::vector<CopyItem> items(const std::vector<std::string>& names) {
    std::vector<CopyItem> result;
    for (const std::string& n : names) result.push_back({n, "/src/" + n, false, -1});
    return result;
}

TEST(CopyRunTest, OverwriteAnswersHoldForTheRestOfTheRun) {
    using A = OverwriteAnswer;
    struct Case {
        const char* name;
        // Names that already exist at the destination; only these lead to a question.
        std::set<std::string> targets;
        std::deque<A> answers;
        std::deque<bool> outcomes;
        const char* trace;
        // Counts completed transfers, not items passed over: with b and c refused by one NoToAll,
        // a and d give 2. A first transfer that fails gives 0.
        int done;
    };
    const std::set<std::string> bc = {"b", "c"};
    const Case cases[] = {
        {"no clash asks nothing",
         {"x"},
         {},
         {},
         "send a 0/400; send b 100/400; send c 200/400; send d 300/400; end",
         4},
        {"yes then no",
         bc,
         {A::Yes, A::No},
         {},
         "send a 0/400; ask b; send b 100/400; ask c; send d 300/400; end",
         3},
        {"yes to all asks once",
         bc,
         {A::YesToAll},
         {},
         "send a 0/400; ask b; send b 100/400; send c 200/400; send d 300/400; end",
         4},
        {"no to all sends only new names",
         bc,
         {A::NoToAll},
         {},
         "send a 0/400; ask b; send d 300/400; end",
         2},
        {"cancel stops the run", bc, {A::Cancel}, {}, "send a 0/400; ask b; end", 1},
        {"a failed transfer stops the run", bc, {}, {false}, "send a 0/400; end", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CopyRun run(true, items({"a", "b", "c", "d"}), c.targets);
        EXPECT_EQ(drive(run, c.answers, c.outcomes), c.trace);
        EXPECT_EQ(run.doneCount(), c.done);
    }
}

TEST(CopyRunTest, StopEndsTheRunAfterTheCurrentItemAndEmptyRunsEndAtOnce) {
    CopyRun run(false, items({"a", "b"}), {});
    ASSERT_EQ(run.next(), CopyRun::Step::Transfer);
    // A second look before the transfer ended must not skip or repeat the item.
    EXPECT_EQ(run.next(), CopyRun::Step::Transfer);
    EXPECT_EQ(run.current().name, "a");
    // Stopping while a is under way lets it complete and count, but b is never offered.
    run.stop();
    run.ended(true);
    EXPECT_EQ(run.next(), CopyRun::Step::Finished);
    EXPECT_EQ(run.doneCount(), 1);

    CopyRun empty(true, {}, {});
    EXPECT_EQ(empty.next(), CopyRun::Step::Finished);
}

}  // namespace
}  // namespace transfer
