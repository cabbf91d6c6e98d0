/*
 * Runs database writes on one background thread so that callers only append to a deque. queue adds
 * a job under the lock and wakes the thread; run pops the front job and hands it to make, which
 * tries it until it succeeds or is given up. The lock covers the deque and the waits, not the
 * write itself, so a slow write does not block queue.
 */
#include "RecordWriter.h"

#include <chrono>
#include <exception>
#include <utility>

#include "ConnectionRecords.h"
#include "ServerLog.h"

namespace servers {

RecordWriter::RecordWriter(std::unique_ptr<ConnectionRecords> records, int retryPauseMs,
                           int attempts)
    : m_records(std::move(records)),
      m_retryPauseMs(retryPauseMs),
      m_attempts(attempts),
      m_thread([this](std::stop_token stop) { run(stop); }) {}

RecordWriter::~RecordWriter() {
    m_thread.request_stop();  // wakes the wait; what is queued is still written
    if (m_thread.joinable()) m_thread.join();
}

void RecordWriter::queue(const std::string& id, Write write) {
    {
        std::scoped_lock guard(m_lock);
        m_jobs.push_back(Job{id, std::move(write)});
    }
    m_changed.notify_one();
}

void RecordWriter::run(std::stop_token stop) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_lock);
            m_changed.wait(lock, stop, [this] { return !m_jobs.empty(); });
            if (m_jobs.empty()) return;  // stopping, and everything is written
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        make(job, stop);
    }
}

void RecordWriter::make(const Job& job, std::stop_token stop) {
    for (int attempt = 1;; ++attempt) {
        try {
            job.write(*m_records);
            if (attempt > 1)
                serverLog(LogPriority::Notice,
                          "records: written after " + std::to_string(attempt) + " attempts",
                          {{"ID", job.id}});
            return;
        } catch (const std::exception& e) {
            // With the defaults of 30 attempts and 1000 ms, a write that keeps failing goes
            // through 29 pauses, so it is dropped after about 29 seconds plus the time the
            // attempts take.
            const bool last = attempt >= m_attempts || stop.stop_requested();
            if (attempt == 1 || last)
                serverLog(LogPriority::Error,
                          std::string("records: ") + e.what() +
                              (last ? "; the record is dropped" : "; trying again"),
                          {{"ID", job.id}});
            if (last) return;
        }
        // A pause that the stop cuts short: the stop writes what is left once more.
        std::unique_lock lock(m_lock);
        // The predicate stays false so that a notify from queue does not end the pause; the wait
        // releases the lock, so queue can still add jobs.
        m_changed.wait_for(lock, stop, std::chrono::milliseconds(m_retryPauseMs),
                           [] { return false; });
    }
}

}  // namespace servers
