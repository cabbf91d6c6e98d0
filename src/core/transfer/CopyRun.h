// One copy run of the file-transfer window: the items to upload or download, one at a time,
// with the overwrite answers that hold for the rest of the run (Yes to all, No to all,
// Cancel) and the overall progress base of 100 per item. The window drives it: next() says
// what to do with the next item, answer() takes the overwrite question's answer, ended()
// the outcome of a transfer. Not thread-safe: used only by the UI thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace transfer {

struct CopyItem {
    std::string name;    // bare name, as the target folder will hold it
    std::string source;  // full path on the source side
    bool folder = false;
    int row = -1;  // marked row of the source pane to unmark once sent, or -1
};

enum class OverwriteAnswer { Yes, No, Cancel, NoToAll, YesToAll };

class CopyRun {
public:
    enum class Step {
        Ask,       // the target holds the name: ask overwriteQuestion, then answer()
        Transfer,  // start the transfer of current(), then ended() once it has ended
        Finished,  // the run is over
    };

    // targetNames: the names the target folder holds now.
    CopyRun(bool upload, std::vector<CopyItem> items, std::set<std::string> targetNames);

    bool upload() const { return m_upload; }
    // Advances to the next item to handle (skipping those answered No) and says what to do.
    Step next();
    // The answer to the overwrite question for current(): Transfer or Finished follow
    // through next().
    void answer(OverwriteAnswer answer);
    // The transfer of current() has ended; a failure ends the run.
    void ended(bool ok);
    // Stops the run after the current item.
    void stop() { m_stopped = true; }

    const CopyItem& current() const { return m_items[m_index]; }
    // The target held current()'s name when the run began, so the transfer replaces it (the
    // user agreed, or it would not be transferred).
    bool replacing() const { return m_targetNames.count(current().name) != 0; }
    int itemCount() const { return static_cast<int>(m_items.size()); }
    // Position of current() from 0.
    int index() const { return static_cast<int>(m_index); }
    // Overall progress: 100 per item, the current item's base and the run's maximum.
    int32_t progressBase() const { return 100 * index(); }
    int32_t progressMaximum() const { return 100 * itemCount(); }
    // Items transferred successfully so far.
    int doneCount() const { return m_done; }
    bool failed() const { return m_failed; }

private:
    bool m_upload;
    std::vector<CopyItem> m_items;
    std::set<std::string> m_targetNames;
    enum class Phase { Fresh, Asking, Approved, Sending, Handled };
    size_t m_index = 0;
    bool m_started = false;
    Phase m_phase = Phase::Fresh;
    bool m_allYes = false, m_allNo = false, m_stopped = false, m_failed = false;
    int m_done = 0;
};

}  // namespace transfer
