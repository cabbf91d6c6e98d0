/*
 * Runs the items through a small state machine: m_phase says where the current item stands, next()
 * moves it on, and answer() and ended() feed in the outcomes. An item goes from Fresh straight to
 * Sending when the target lacks its name or after Yes to all; otherwise it passes through Asking,
 * unless No to all skips it. Only next() moves m_index, so current() still names an item after it
 * was handled.
 */
#include "core/transfer/CopyRun.h"

#include <utility>

namespace transfer {

CopyRun::CopyRun(bool upload, std::vector<CopyItem> items, std::set<std::string> targetNames)
    : m_upload(upload), m_items(std::move(items)), m_targetNames(std::move(targetNames)) {}

CopyRun::Step CopyRun::next() {
    for (;;) {
        // Tested before the index moves: a stop() during a transfer lets that item end, and no
        // further one starts.
        if (m_stopped || m_failed) return Step::Finished;
        if (!m_started) {
            m_started = true;
            m_index = 0;
            m_phase = Phase::Fresh;
        } else if (m_phase == Phase::Handled) {
            ++m_index;
            m_phase = Phase::Fresh;
        }
        if (m_index >= m_items.size()) return Step::Finished;
        switch (m_phase) {
            case Phase::Fresh:
                if (m_targetNames.count(current().name) == 0 || m_allYes) {
                    m_phase = Phase::Sending;
                    return Step::Transfer;
                }
                if (m_allNo) {
                    m_phase = Phase::Handled;
                    continue;
                }
                m_phase = Phase::Asking;
                return Step::Ask;
            // Asking and Sending answer the same step again, so an extra next() call neither skips
            // an item nor advances the run.
            case Phase::Asking:
                return Step::Ask;
            case Phase::Approved:
                m_phase = Phase::Sending;
                return Step::Transfer;
            case Phase::Sending:
                return Step::Transfer;
            case Phase::Handled:
                break;
        }
    }
}

void CopyRun::answer(OverwriteAnswer answer) {
    if (m_phase != Phase::Asking) return;
    switch (answer) {
        case OverwriteAnswer::YesToAll:
            m_allYes = true;
            m_phase = Phase::Approved;
            break;
        case OverwriteAnswer::Yes:
            m_phase = Phase::Approved;
            break;
        case OverwriteAnswer::NoToAll:
            m_allNo = true;
            m_phase = Phase::Handled;
            break;
        case OverwriteAnswer::No:
            m_phase = Phase::Handled;
            break;
        case OverwriteAnswer::Cancel:
            m_stopped = true;
            break;
    }
}

void CopyRun::ended(bool ok) {
    if (m_phase != Phase::Sending) return;
    m_phase = Phase::Handled;
    if (ok)
        ++m_done;
    else
        m_failed = true;
}

}  // namespace transfer
