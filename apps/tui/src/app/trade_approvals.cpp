// Trade approval requests: the one shown and the line behind it, across sessions. A request of
// the visible session comes up at once or waits its turn; deciding one brings up the next.

#include <fmt/format.h>

#include "app/state.hpp"

namespace tavik {

using term::KeyCode;

void App::push_trade_approval(std::string thread_id, TradeApprovalRequest request) {
  if (pending_approval) {
    approval_queue.push_back(PendingTrade{std::move(thread_id), std::move(request)});
    return;
  }
  pending_approval = std::move(request);
  pending_approval_thread = std::move(thread_id);
  approval_button = ApprovalButton::Cancel;
  mode = Mode::TradeApproval;
  overlay_scroll = 0;
}

std::vector<std::string> App::take_trade_approvals_of(const std::string& thread_id) {
  std::vector<std::string> ids;
  if (pending_approval && pending_approval_thread == thread_id) {
    ids.push_back(pending_approval->approval_id);
    pending_approval.reset();
    pending_approval_thread.clear();
  }
  for (auto it = approval_queue.begin(); it != approval_queue.end();) {
    if (it->thread_id == thread_id) {
      ids.push_back(it->request.approval_id);
      it = approval_queue.erase(it);
    } else {
      ++it;
    }
  }
  if (!pending_approval) {
    if (!approval_queue.empty()) {
      show_next_trade_approval();
    } else if (mode == Mode::TradeApproval) {
      mode = Mode::Normal;
      overlay_scroll = 0;
    }
  }
  return ids;
}

void App::show_next_trade_approval() {
  PendingTrade next = std::move(approval_queue.front());
  approval_queue.pop_front();
  push_trade_approval(std::move(next.thread_id), std::move(next.request));
}

void App::reopen_trade_approval(const TradeDecisionSubmission& decision, const std::string& error) {
  if (pending_approval) {
    // Back to the front of the line, before the one now shown.
    approval_queue.push_front(PendingTrade{pending_approval_thread, std::move(*pending_approval)});
    pending_approval.reset();
  }
  push_trade_approval(decision.thread_id, decision.request);
  notify(fmt::format("Trade decision not sent: {}", error), ToastKind::Error, 3000);
  log_activity(ActivityLevel::Error,
               fmt::format("trade > decision not sent for {}: {}", decision.request.approval_id, error));
}

bool App::trade_approval_armed() const {
  return pending_approval && approval_drawn_id == pending_approval->approval_id && approval_shown_since &&
         now() - *approval_shown_since >= kApprovalArmDelay;
}

void App::handle_trade_approval_key(const term::KeyEvent& key, KeyOutcome& out) {
  const bool choice = key.code == KeyCode::Left || key.code == KeyCode::Right || key.code == KeyCode::Enter;
  if (choice && pending_approval && !trade_approval_armed()) {
    // An order whose details never reached the screen, or came up a moment ago (a repeated Enter
    // that decided the one before it, keys typed for the input line): arrows and Enter do nothing
    // yet and the request stays. Esc always rejects.
  } else if (key.code == KeyCode::Left || key.code == KeyCode::Right) {
    approval_button = approval_button == ApprovalButton::Execute ? ApprovalButton::Cancel : ApprovalButton::Execute;
  } else if (key.code == KeyCode::Enter || key.code == KeyCode::Esc) {
    bool approved = key.code == KeyCode::Enter && approval_button == ApprovalButton::Execute;
    std::optional<TradeDecisionSubmission> decision;
    if (pending_approval) {
      decision = TradeDecisionSubmission{pending_approval_thread, std::move(*pending_approval), approved};
    }
    pending_approval.reset();
    pending_approval_thread.clear();
    approval_button = ApprovalButton::Cancel;
    mode = Mode::Normal;
    overlay_scroll = 0;
    // The next request of the line, if any, comes up at once.
    if (!approval_queue.empty()) show_next_trade_approval();
    if (decision) out.submit = std::move(*decision);
  }
}

}  // namespace tavik
