// Writes to the connection records on a thread of its own, in the order the writes were
// queued, so that whoever queues never waits on the database (a write lock held by another
// process, a slow disk). The repeater's relay thread queues here. A write that fails is tried
// again after a pause, and dropped with a log line only after several attempts; later writes
// wait behind it, so the writes of one ID are never reordered. queue may be called from any
// thread; the destructor makes the writes still queued (each tried once) and joins the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace servers {

class ConnectionRecords;

class RecordWriter {
public:
    using Write = std::function<void(ConnectionRecords&)>;

    // retryPauseMs: the pause before a failed write is tried again; attempts: how often a
    // write is tried before it is dropped.
    explicit RecordWriter(std::unique_ptr<ConnectionRecords> records, int retryPauseMs = 1000,
                          int attempts = 30);
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Queues write; id names the partner ID in the log when the write fails.
    void queue(const std::string& id, Write write);

private:
    struct Job {
        std::string id;
        Write write;
    };

    void run(std::stop_token stop);
    // Tries job up to m_attempts times (once more at most when the writer is stopping).
    void make(const Job& job, std::stop_token stop);

    std::unique_ptr<ConnectionRecords> m_records;  // used by the writer thread only
    const int m_retryPauseMs;
    const int m_attempts;

    // Guarded by m_lock:
    std::mutex m_lock;
    std::condition_variable_any m_changed;
    std::deque<Job> m_jobs;

    std::jthread m_thread;  // declared last: joined first
};

}  // namespace servers
