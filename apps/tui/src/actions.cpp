#include "actions.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/within.hpp"
#include "error_lines.hpp"

namespace tavik {

namespace asio = boost::asio;

asio::awaitable<void> run_provider_action(Endpoint core, ProviderAction action, ActionSender out) {
  RpcClient client(co_await asio::this_coro::executor, core);
  std::optional<ActionResult> result;
  // The provider list is fetched again only after a successful action; its failure is silent.
  auto refreshed = [](RpcClient& c) -> asio::awaitable<std::optional<std::vector<ProviderInfo>>> {
    auto list = co_await c.list_providers();
    if (!list) co_return std::nullopt;
    co_return std::move(list->providers);
  };
  if (auto* sw = std::get_if<ProviderAction::Switch>(&action.kind)) {
    ActionResult::ProviderSwitched r{sw->provider, sw->model, false, std::nullopt, std::nullopt};
    auto reply = co_await client.switch_provider(sw->provider, sw->model);
    if (!reply) {
      r.error = reply.error().message();
    } else if (!reply->success) {
      r.error = reply->error;
    } else {
      r.success = true;
      r.provider = reply->provider;
      r.model = reply->model;
      r.providers = co_await refreshed(client);
    }
    result = ActionResult{std::move(r)};
  } else {
    auto& key = std::get<ProviderAction::SetKey>(action.kind);
    ActionResult::ApiKeySet r{key.provider, false, std::nullopt, std::nullopt};
    auto reply = co_await client.set_api_key(key.provider, key.api_key);
    if (!reply) {
      r.error = reply.error().message();
    } else if (!reply->success) {
      r.error = reply->error;
    } else {
      r.success = true;
      r.provider = reply->provider;
      r.providers = co_await refreshed(client);
    }
    result = ActionResult{std::move(r)};
  }
  co_await out.send(std::move(*result));
}

asio::awaitable<void> save_history_task(Endpoint core, std::string thread_id, std::vector<ChatMessageData> messages,
                                        uint64_t revision, std::chrono::milliseconds limit,
                                        std::optional<NoticeSender> out) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    auto client = std::make_unique<RpcClient>(ex, core);
    auto reply = co_await base::within(left, client->save_chat_history(thread_id, messages, revision));
    client.reset();
    if (!reply) {
      if (reply.error().code() == base::Errc::TimedOut && reply.error().message() == "timed out") {
        error_lines().write(fmt::format("save_chat_history timed out thread={} revision={}", thread_id, revision));
      } else {
        error_lines().write(fmt::format("save_chat_history failed thread={} revision={} error={}", thread_id, revision,
                                        reply.error().message()));
      }
      co_return;
    }
    if (!reply->ignored_as_stale) co_return;
    // The service holds a newer revision (from an earlier run, say): this transcript would be lost
    // after a restart, so it goes again above the stored revision.
    if (out) {
      LoopNotice notice{LoopNotice::SaveIgnored{thread_id, *reply}};  // named: see chat_stream.cpp
      co_await out->send(std::move(notice));
      co_return;
    }
    revision = std::max(revision, reply->saved_revision) + 1;
  }
}

asio::awaitable<void> submit_trade_approval_task(Endpoint core, TradeDecisionSubmission decision, NoticeSender out) {
  RpcClient client(co_await asio::this_coro::executor, core);
  auto reply = co_await client.resume_trade_approval(decision.request.approval_id, decision.approved);
  if (!reply) {
    std::string error = reply.error().message();
    LoopNotice notice{LoopNotice::TradeDecisionFailed{std::move(decision), std::move(error)}};
    co_await out.send(std::move(notice));
  } else if (decision.approved && !reply->resolved) {
    LoopNotice notice{LoopNotice::TradeApprovalUnresolved{std::move(decision.request.approval_id)}};
    co_await out.send(std::move(notice));
  }
}

asio::awaitable<void> auto_reject_trade_approval_task(Endpoint core, std::string approval_id) {
  RpcClient client(co_await asio::this_coro::executor, core);
  (void)co_await client.resume_trade_approval(approval_id, false);
}

asio::awaitable<void> delete_session_task(Endpoint core, std::string thread_id) {
  RpcClient client(co_await asio::this_coro::executor, core);
  (void)co_await client.delete_session(thread_id);
}

}  // namespace tavik
