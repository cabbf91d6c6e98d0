// A loopback TCP relay between a client and a server on this machine that a test can freeze:
// frozen, it stops forwarding in both directions without closing either connection, as a
// network drop looks to both ends (their bytes wait, TCP keeps the connections); thawed, it
// passes on what waited. One connection per relay. The relay's thread is owned here; freeze,
// thaw and port may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace testing_support {

class FreezableRelay {
public:
    // Listens on 127.0.0.1 (a port the system picks); the first connection accepted is joined
    // to 127.0.0.1:targetPort. Throws std::runtime_error when it cannot listen.
    explicit FreezableRelay(int targetPort);
    ~FreezableRelay();
    FreezableRelay(const FreezableRelay&) = delete;
    FreezableRelay& operator=(const FreezableRelay&) = delete;

    int port() const { return m_port; }
    // Returns once the relay forwards nothing more (a chunk it was passing on has gone out).
    void freeze();
    void thaw();

private:
    void run(std::stop_token stop);
    void wake();

    int m_targetPort;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};  // a byte on [1] wakes the relay's poll

    std::mutex m_lock;
    std::condition_variable m_changed;
    // Guarded by m_lock:
    bool m_frozen = false;
    bool m_frozenSeen = false;  // the thread has seen m_frozen and forwards nothing
    bool m_ended = false;

    std::jthread m_thread;  // last: joined first
};

}  // namespace testing_support
