#include "core/crypto/Random.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/crypto/DiffieHellman.h"

namespace {

const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

// Forks after the generator is in use, runs draw in the child and in the parent, and returns
// both results: a process that starts helpers must not hand them the keys it draws next.
std::pair<std::string, std::string> drawInParentAndChild(const std::function<std::string()>& draw) {
    std::pair<std::string, std::string> out;
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        ADD_FAILURE() << "pipe";
        return out;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string text = draw();
        const ssize_t n = ::write(pipeEnds[1], text.data(), text.size());
        ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    out.first = draw();
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        out.second.append(buffer, static_cast<size_t>(n));
    ::close(pipeEnds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

TEST(RandomTest, RandomTextUsesTheWholeAlphabet) {
    EXPECT_EQ(crypto::randomText(0), "");
    EXPECT_EQ(crypto::randomText(32).size(), 32u);
    const std::string many = crypto::randomText(20000);
    ASSERT_EQ(many.size(), 20000u);
    EXPECT_EQ(many.find_first_not_of(kAlphabet), std::string::npos);
    // Uniform: each of the 62 characters about 323 times; a bias towards the first characters
    // (a plain byte modulo 62) or a missing character shows here.
    for (char c : kAlphabet) {
        const auto count = std::count(many.begin(), many.end(), c);
        EXPECT_GT(count, 220) << c;
        EXPECT_LT(count, 430) << c;
    }
    EXPECT_NE(crypto::randomText(32), crypto::randomText(32));
}

TEST(RandomTest, KeysDifferAcrossFork) {
    (void)crypto::randomText(32);
    const auto [parent, child] = drawInParentAndChild([] { return crypto::randomText(32); });
    EXPECT_EQ(parent.size(), 32u);
    EXPECT_EQ(child.size(), 32u);
    EXPECT_NE(parent, child);

    // The Diffie-Hellman private key too, for an object made before the fork.
    crypto::DiffieHellman dh(5, 2147483629);
    (void)dh.createInterKey();
    const auto [parentKey, childKey] =
        drawInParentAndChild([&dh] { return std::to_string(dh.createInterKey()); });
    EXPECT_FALSE(parentKey.empty());
    EXPECT_NE(parentKey, childKey);
}

TEST(RandomTest, RandomBelowStaysInRange) {
    EXPECT_EQ(crypto::randomBelow(1), 0u);
    bool seen[7] = {};
    for (int i = 0; i < 2000; ++i) {
        const uint64_t v = crypto::randomBelow(7);
        ASSERT_LT(v, 7u);
        seen[v] = true;
    }
    for (bool s : seen) EXPECT_TRUE(s);
    for (int i = 0; i < 100; ++i) EXPECT_LT(crypto::randomBelow(2147483647), 2147483647u);
}

}  // namespace
