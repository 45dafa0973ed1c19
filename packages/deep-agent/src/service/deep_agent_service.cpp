/*
 * Builds the agent service and runs chat turns over one replaceable graph. The factory opens the
 * stores, picks a model configuration, installs a first graph without MCP tools and only then
 * starts the MCP load, which swaps in a graph that has them. A turn waits for its thread's lane,
 * takes hold of the graph in force, runs, then drops its event callback, settles its approvals,
 * counts itself and frees the lane. Changes of provider or key build a new graph and replace the
 * shared pointer, so turns under way are not disturbed. Trade approval requests reach the front
 * end through a map from turn id to callback, shared with the gate.
 */
#include "deep_agent/service/deep_agent_service.hpp"

#include <cstdlib>
#include <deque>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "deep_agent/logger.hpp"
#include "deep_agent/mcp/client.hpp"
#include "deep_agent/mcp/load.hpp"
#include "deep_agent/persistence/checkpointer.hpp"
#include "deep_agent/persistence/database_path.hpp"
#include "deep_agent/persistence/session_store.hpp"
#include "deep_agent/service/history.hpp"
#include "deep_agent/service/session_title.hpp"
#include "deep_agent/service/trade_approval.hpp"
#include "deep_agent/service/turn_runner.hpp"

namespace deep_agent {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Log form of a configuration; the two sampling fields appear only when set, so a log line shows
// whether a value was sent or left open.
json configLog(const llm::LlmConfig& c) {
  json out = {{"provider", c.provider}, {"model", c.model}, {"maxTokens", c.maxTokens}};
  if (c.temperature) out["temperature"] = *c.temperature;
  if (c.topP) out["topP"] = *c.topP;
  return out;
}

// Any other type counts as missing, which makes resolveConfig pass over the stored settings when
// the provider or model is not text.
std::optional<std::string> textOf(const config::Document& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// Takes a number or a string that is a whole number to its last character: "4096" gives 4096 and
// 4096.9 is cut to 4096, while "4096x" and "" give nothing.
std::optional<int64_t> integerOf(const config::Document& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (end != s.c_str() && *end == '\0') return n;
  }
  return std::nullopt;
}

// Unlike integerOf this takes no strings: a stored 1 gives 1.0, but "0.3" in quotes counts as not
// set.
std::optional<double> numberOf(const std::optional<config::Document>& v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Unset, empty and text that does not start with a number all give nothing, so the caller's
// value_or default applies.
std::optional<double> envNumber(const llm::EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v->c_str(), &end);
  if (end == v->c_str()) return std::nullopt;
  return d;
}

// Base 10, read up to the first character that does not fit: "512 tokens" gives 512 and "tokens"
// gives nothing, which leaves the caller's default in place.
std::optional<int64_t> envInteger(const llm::EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v->c_str(), &end, 10);
  if (end == v->c_str()) return std::nullopt;
  return n;
}

// The match is exact and case-sensitive, so "OpenAI" is refused by switchProvider.
bool isSupportedProvider(const std::string& p) { return p == "anthropic" || p == "openai" || p == "openrouter"; }

// One thread's turns, one at a time: a running flag and the turns waiting for it.
struct ThreadLane {
  // Set by acquireLane and cleared by releaseLane; between the two, no other turn of the thread
  // gets past the wait loop.
  bool busy = false;
  // Each timer is set to the far end of time and serves as a wake-up signal: cancelling it resumes
  // the waiting turn, which then looks at busy again.
  std::deque<std::shared_ptr<asio::steady_timer>> waiters;
};

// The running turns' event callbacks by turn id: where a gated order's request is written.
using Receivers = std::map<std::string, OnStreamEvent>;

// Returns false when the turn has no entry, either because it ended or because it was started with
// approvals not allowed. The event is moved only after the lookup succeeds, so the warning can
// still log it.
bool deliverTo(Receivers& receivers, const Logger& log, const std::string& turnId, StreamEventJson event) {
  auto it = receivers.find(turnId);
  if (it == receivers.end()) {
    log.warn({{"event", event}}, "Trade approval event emitted but no active stream to receive it");
    return false;
  }
  it->second(std::move(event));
  return true;
}

// Declared ahead because chatStream starts the title job inside the class body, while the job's
// own body needs the complete class.
class DeepAgentService;
asio::awaitable<void> runTitleJob(std::shared_ptr<DeepAgentService> self, std::string threadId, std::string message,
                                  llm::LlmConfig config, OnStreamEvent onEvent);

class DeepAgentService : public AgentService, public std::enable_shared_from_this<DeepAgentService> {
 public:
  // The gate and the window settings read options_.env, the member and not the parameter, which
  // has been moved from by then. This depends on options_ being declared before both of them.
  DeepAgentService(DeepAgentServiceOptions options, std::shared_ptr<CheckpointStore> checkpointer,
                   std::shared_ptr<SessionStore> store, std::shared_ptr<HistoryService> history, ToolSets toolSets)
      : options_(std::move(options)),
        checkpointer_(std::move(checkpointer)),
        store_(std::move(store)),
        history_(std::move(history)),
        gate_(options_.env),
        toolSets_(std::move(toolSets)),
        window_(readWindowSettings(options_.env)),
        log_(createLogger("agent-service")) {
    // One gate for the service's life: the wrapped trading list serves every graph, so requests
    // pending during a rebuild stay decidable.
    toolSets_.trading =
        gate_.wrapTools(std::move(toolSets_.trading),
                        [receivers = receivers_, log = log_](const std::string& turnId, StreamEventJson event) {
                          // The callback captures the shared receiver map and a logger instead of
                          // this, so wrapped tools held by a graph neither keep the service alive
                          // nor point back into it.
                          return deliverTo(*receivers, log, turnId, std::move(event));
                        });
  }

  llm::LlmProviders& providers() const { return *options_.providers; }
  const config::ConfigPaths& paths() const { return *options_.configPaths; }

  // The graph for a configuration and an MCP load, or the reason it cannot be built. Synchronous,
  // so two rebuilds can never interleave on the event loop.
  base::Result<GraphPtr> buildGraph(const llm::LlmConfig& config, McpLoadResult mcp) const {
    // The tool sets, checkpointer and memory store are the service's own and go into each new
    // graph, so saved state and agent files carry over when the model changes.
    auto g = agent::createDeepAgentGraph(toolSets_, checkpointer_, memory_, std::move(mcp), config, providers());
    if (!g.ok()) return base::fail(std::move(g).error());
    // Each build makes a new object and never alters the graph in force, which is what lets a
    // running turn go on using its old pointer.
    return GraphPtr(std::make_shared<agent::GraphResult>(std::move(g).value()));
  }

  // A graph whose turns fail with `reason`; the service still answers provider, key and
  // model-list calls, so the user can fix it.
  GraphPtr unusableGraph(const llm::LlmConfig& config, McpLoadResult mcp, std::string reason) const {
    // The agent member stays unset here, and loadMcp tests it to recognise such a graph.
    // Configuration, tools and MCP data are filled in because the read-only properties and later
    // rebuilds read them from the graph.
    auto g = std::make_shared<agent::GraphResult>();
    g->config = config;
    g->unavailable = std::move(reason);
    // Has to come before the next line, which moves mcp away.
    g->tools = agent::graphTools(toolSets_, mcp);
    g->mcp = std::move(mcp);
    g->checkpointer = checkpointer_;
    g->store = memory_;
    return g;
  }

  // Replaces the graph in force with one for `config` and `mcp`; a failure leaves it as it was.
  // Turns that are running keep the graph they started with.
  base::Status rebuild(const llm::LlmConfig& config, McpLoadResult mcp) {
    // Logged before the build because mcp is moved into it.
    log_.info({{"config", configLog(config)}, {"mcpServers", mcp.connectedServers.size()}}, "Rebuilding agent graph");
    auto g = buildGraph(config, std::move(mcp));
    if (!g.ok()) return base::fail(std::move(g).error());
    graph_ = std::move(g).value();
    return {};
  }

  // Installs a graph without building one: for the factory's first graph and for the model-less
  // graph that loadMcp makes.
  void setGraph(GraphPtr g) { graph_ = std::move(g); }
  const Logger& log() const { return log_; }
  HistoryService& history() { return *history_; }

  // ---- read-only properties ----
  std::string model() const override { return graph_->config.model; }
  // Counted on the graph in force, so the number can change once the MCP load has brought its
  // tools.
  int64_t toolsCount() const override { return static_cast<int64_t>(graph_->tools.size()); }
  bool mcpEnabled() const override { return !graph_->mcp.connectedServers.empty(); }
  std::vector<std::string> mcpServers() const override { return graph_->mcp.connectedServers; }
  LlmConfigView getConfig() const override {
    return {graph_->config.provider, graph_->config.model, graph_->config.maxTokens};
  }

  asio::awaitable<std::vector<ProviderEntry>> getProviders() override {
    co_return co_await providers().getAvailableProvidersAsync();
  }

  asio::awaitable<base::Status> switchProvider(std::string provider, std::string model) override {
    if (!isSupportedProvider(provider))
      co_return base::fail("Unsupported provider: " + provider, base::Errc::InvalidParams);
    // The token limit carries over from the current graph, while temperature and topP are left
    // unset, so values tuned for the old model do not follow to the new one.
    llm::LlmConfig next{provider, model, graph_->config.maxTokens, std::nullopt, std::nullopt};
    log_.info({{"config", configLog(next)}, {"mcpServers", graph_->mcp.connectedServers.size()}},
              "Rebuilding agent graph");
    // The graph is built before anything is saved, so a provider without a key leaves the settings
    // file naming the provider that works.
    auto g = buildGraph(next, graph_->mcp);
    if (!g.ok()) co_return base::fail(std::move(g).error());
    config::LlmConfig stored{provider, model, next.maxTokens, std::nullopt, std::nullopt};
    // A failed save returns here, before the swap, so the old graph stays in force and the new one
    // is dropped.
    if (auto st = co_await config::saveLlmConfig(stored, paths()); !st.ok()) co_return st;
    graph_ = std::move(g).value();
    co_return base::Status{};
  }

  asio::awaitable<base::Status> setApiKey(std::string provider, std::string apiKey) override {
    // The key goes into the provider registry before it is saved, so the rebuild below uses it
    // even when the save fails; the save's result is still what the caller gets.
    providers().setApiKey(provider, apiKey);
    auto saved = co_await config::saveApiKey(provider, apiKey, paths());
    // The cached model list belongs to the old key, so it is dropped for this provider.
    providers().invalidateModelCache(provider);
    // The graph in force is rebuilt so its model uses the new key (or becomes usable at all).
    if (provider == graph_->config.provider) {
      // Reuses the configuration and MCP load of the current graph. That also holds for a graph
      // without a model, which is how a first key makes the service usable without a restart.
      auto g = buildGraph(graph_->config, graph_->mcp);
      if (g.ok()) {
        graph_ = std::move(g).value();
        log_.info({{"provider", provider}}, "Agent model rebuilt with the new API key");
      } else {
        // A failed rebuild is only logged: the old graph stays and the call still reports whether
        // the key was saved.
        log_.warn({{"provider", provider}, {"error", g.error().message()}}, "Agent model not rebuilt");
      }
    }
    co_return saved;
  }

  // ---- sessions ----
  base::Result<std::vector<SessionInfo>> listSessions() override { return history_->listSessions(); }
  base::Result<SessionInfo> createSession() override { return history_->createSession(); }
  base::Status switchSession(std::string threadId) override { return history_->switchSession(threadId); }
  base::Result<std::optional<SessionInfo>> getCurrentSession() override { return history_->getCurrentSession(); }
  base::Result<bool> deleteSession(std::string threadId) override { return history_->deleteSession(threadId); }
  base::Result<std::vector<ChatMessageData>> loadChatHistory(std::string threadId) override {
    return history_->loadChatHistory(threadId);
  }
  base::Result<SaveResult> saveChatHistory(std::string threadId, std::vector<ChatMessageData> messages,
                                           int64_t revision) override {
    return history_->saveChatHistory(threadId, messages, revision);
  }

  // ---- turns ----
  asio::awaitable<base::Status> chatStream(std::string message, json history, OnStreamEvent onEvent,
                                           ChatStreamOptions options) override {
    // A missing and an empty id both become "default", so all turns without a thread share one
    // lane and one session.
    std::string threadId = options.threadId.value_or("");
    if (threadId.empty()) threadId = "default";
    options.threadId = threadId;
    if (options.turnId.empty()) options.turnId = fmt::format("service-turn-{}", ++turnCounter_);
    std::string turnId = options.turnId;

    // Nothing has been registered or written yet, so an abort while waiting needs no cleanup here.
    // From this point on, a return has to release the lane first.
    if (!co_await acquireLane(threadId, options.signal))
      co_return base::fail("Turn aborted before it started", base::Errc::Cancelled);
    // Keeps the service alive across the awaits below and is handed on to the title job.
    auto self = shared_from_this();

    // Done inside the lane, so the message count read here already includes the thread's earlier
    // turns, each of which counts itself before it lets go.
    auto touched = history_->touchSession(threadId);
    if (!touched.ok()) {
      releaseLane(threadId);
      co_return base::fail(std::move(touched).error());
    }
    // A turn nobody can answer (no front end waiting on its stream) takes no approval requests, so
    // the gate refuses its orders at once instead of holding them forever.
    if (options.allowApprovals) (*receivers_)[turnId] = onEvent;

    // The turn holds this graph to its end; a rebuild in the meantime replaces graph_ and takes
    // effect from the next turn.
    GraphPtr graph = graph_;
    if (touched->messageCount == 0 && !base::utf8::trim(message).empty())
      base::spawn(co_await asio::this_coro::executor, "session title",
                  runTitleJob(self, threadId, message, graph->config, onEvent));

    TokenOpts tokenOpts = buildTokenOpts(graph->config);
    // Message, callback and options are moved away here, which is why the title job and the
    // receiver map took copies above and turnId was copied out of the options.
    TurnInput input{std::move(message), std::move(history), std::move(onEvent), std::move(options)};
    auto st = co_await runChatTurn(graph, std::move(tokenOpts), std::move(input));

    // The callback goes before the gate is settled, so a request raised this late finds no
    // receiver.
    receivers_->erase(turnId);
    gate_.settleTurn(turnId);
    // Runs whatever the turn's status, so a failed turn counts too and the next one no longer
    // starts a title job. A counting error is logged and does not change the turn's result.
    if (auto inc = history_->incrementMessageCount(threadId, 1); !inc.ok())
      log_.warn({{"threadId", threadId}, {"error", inc.error().message()}}, "Could not count the turn");
    // Comes last, so the thread's next turn starts only when this one's callback, approvals and
    // count are dealt with.
    releaseLane(threadId);
    co_return st;
  }

  // Looks up the approval by its own id and takes no lane, so it can answer while the turn that
  // waits for it still holds the thread.
  bool resumeTradeApproval(std::string approvalId, bool approved) override {
    return gate_.resolveApproval(approvalId, approved);
  }

  // The way in for deliverApprovalRequest, using the same receiver map as the gate's own callback.
  bool deliverApproval(const std::string& turnId, StreamEventJson event) {
    return deliverTo(*receivers_, log_, turnId, std::move(event));
  }

  // The start's MCP load, in the background: once it yields, the graph in force is rebuilt with
  // its tools. The load never fails; a rebuild that fails keeps the graph as it is.
  static asio::awaitable<void> loadMcp(std::shared_ptr<DeepAgentService> self) {
    McpLoadOptions options;
    options.env = self->options_.env;
    McpLoadResult mcp = co_await loadMcpToolsFromConfig(std::move(options));
    // The service may have closed while the servers were starting. close() then found no client to
    // stop, so it is stopped here and no graph is built.
    if (self->closed_) {
      if (mcp.client) co_await mcp.client->close();
      co_return;
    }
    // Kept apart from the graph: a rebuild that fails must still stop these servers at close.
    self->mcpClient_ = mcp.client;
    self->log_.info({{"connectedServers", mcp.connectedServers.size()}}, "MCP tools loaded successfully");
    const GraphPtr current = self->graph_;
    // Passes a copy of mcp, because the fallback below still needs the tools if this build fails.
    auto st = self->rebuild(current->config, mcp);
    if (st.ok()) co_return;
    self->log_.error({{"error", st.error().message()}}, "Failed to load MCP tools asynchronously");
    // A graph without a model (no key yet) takes the tools all the same, so the rebuild that a
    // new key brings has them; a tool named like a built-in one is never taken.
    if (!current->agent && st.error().root() != agent::TOOL_NAME_COLLISION)
      self->setGraph(self->unusableGraph(current->config, std::move(mcp), current->unavailable));
  }

  asio::awaitable<base::Status> close() override {
    // Set before the first await, so an MCP load that finishes during the shutdown sees it and
    // closes its own client.
    closed_ = true;
    // The loaded client, also when its tools never joined a graph (a failed rebuild).
    if (auto client = std::exchange(mcpClient_, nullptr)) co_await client->close();
    // The session store works on the checkpointer's database connection, so it is closed first.
    store_->close();
    closeCheckpointer(checkpointer_);
    co_return base::Status{};
  }

 private:
  TokenOpts buildTokenOpts(const llm::LlmConfig& current) const {
    // Starts with no summary model; the early returns below hand back just the store and window
    // settings, and the turn goes ahead without summaries.
    TokenOpts opts{store_, nullptr, window_};
    // Provider and model fall back to the turn's configuration independently, and an empty
    // variable counts as unset.
    auto provider = options_.env("AGENT_SUMMARY_PROVIDER").value_or("");
    if (provider.empty()) provider = current.provider;
    auto model = options_.env("AGENT_SUMMARY_MODEL").value_or("");
    if (model.empty()) model = current.model;
    int64_t maxTokens = envInteger(options_.env, "AGENT_SUMMARY_MAX_TOKENS").value_or(256);
    if (!providers().hasApiKey(provider)) return opts;
    // The last two values are temperature 0.2 and topP 0.9, fixed for summaries whatever the chat
    // model uses.
    auto llm = providers().createLlm({provider, model, maxTokens, 0.2, 0.9});
    if (!llm.ok()) {
      log_.warn("Could not create summary LLM – summarisation disabled");
      return opts;
    }
    opts.summaryLlm = std::move(llm).value();
    return opts;
  }

  // Returns true with the lane held, to be given back through releaseLane, or false with nothing
  // held when the signal is aborted. Every wake-up is only a hint, so the loop tests busy again
  // each time.
  asio::awaitable<bool> acquireLane(std::string threadId, base::AbortSignalPtr signal) {
    auto& slot = lanes_[threadId];
    if (!slot) slot = std::make_shared<ThreadLane>();
    // A copy of the pointer, because releaseLane may erase the map entry while this coroutine is
    // suspended, and the reference would then dangle.
    auto lane = slot;
    auto ex = co_await asio::this_coro::executor;
    while (lane->busy) {
      if (signal && signal->aborted()) co_return false;
      auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      lane->waiters.push_back(timer);
      if (signal)
        signal->on_abort([weak = std::weak_ptr<asio::steady_timer>(timer)] {
          // The weak pointer lets the timer go once the wait is over; an abort that comes later
          // finds nothing to cancel.
          if (auto t = weak.lock()) t->cancel();
        });
      // as_tuple returns the cancellation as an error code instead of throwing it, since
      // cancelling is the normal way to wake up here.
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      // The old timer is removed before the next check; a turn that finds the lane busy again
      // queues a new one at the back.
      std::erase(lane->waiters, timer);
    }
    // Also catches a wake-up caused by the abort itself when the lane happens to be free.
    if (signal && signal->aborted()) {
      // Pass the lane on: this turn gives up before it starts.
      for (auto& w : lane->waiters) w->cancel();
      co_return false;
    }
    // There is no suspension between the last test of busy and this line, so two turns on the same
    // event loop cannot both take the lane.
    lane->busy = true;
    co_return true;
  }

  void releaseLane(const std::string& threadId) {
    auto it = lanes_.find(threadId);
    if (it == lanes_.end()) return;
    // Holds the lane by its own pointer, independent of the map entry erased below.
    auto lane = it->second;
    lane->busy = false;
    // An idle lane is dropped, so the map does not keep an entry for every thread that was ever
    // used; acquireLane makes a new one when needed.
    if (lane->waiters.empty()) {
      lanes_.erase(it);
      return;
    }
    // Every waiter re-checks in the order it queued; the first takes the lane.
    for (auto& w : lane->waiters) w->cancel();
  }

  // Must stay ahead of gate_ and window_: members are initialised in the order of declaration, and
  // both read the environment lookup from here.
  DeepAgentServiceOptions options_;
  std::shared_ptr<CheckpointStore> checkpointer_;
  std::shared_ptr<SessionStore> store_;
  std::shared_ptr<HistoryService> history_;
  TradeApprovalGate gate_;
  ToolSets toolSets_;
  // The agent files under /memories/ and /cache/: one store for the process, kept by every rebuild.
  std::shared_ptr<agent::MemoryStore> memory_ = std::make_shared<agent::MemoryStore>();
  WindowSettings window_;
  // Null until the factory calls setGraph; the properties and turns use it unchecked, so the
  // service must not be handed out before that.
  GraphPtr graph_;
  std::shared_ptr<mcp::McpClient> mcpClient_;  // the start's MCP load, once it yielded
  bool closed_ = false;
  // Shared with the gate's callback, which can outlive a single graph; an entry exists only while
  // its turn runs with approvals allowed.
  std::shared_ptr<Receivers> receivers_ = std::make_shared<Receivers>();
  std::map<std::string, std::shared_ptr<ThreadLane>> lanes_;
  uint64_t turnCounter_ = 0;
  Logger log_;
};

// Runs beside the session's first turn and holds the service through self. Every failure is logged
// and ends the job, leaving the session name alone and the chat turn unaffected.
asio::awaitable<void> runTitleJob(std::shared_ptr<DeepAgentService> self, std::string threadId, std::string message,
                                  llm::LlmConfig config, OnStreamEvent onEvent) {
  auto title = co_await generateSessionTitle(std::move(message), std::move(config), &self->providers());
  if (!title.ok()) {
    self->log().warn({{"threadId", threadId}, {"error", title.error().message()}}, "Session title generation failed");
    co_return;
  }
  // Surrounding blanks are cut before the test, so a title made only of spaces counts as empty and
  // is not stored.
  std::string t(base::utf8::trim(*title));
  if (t.empty()) {
    self->log().warn({{"threadId", threadId}}, "Generated empty session title");
    co_return;
  }
  self->log().info({{"threadId", threadId}, {"title", t}}, "Generated session title");
  if (auto st = self->history().updateSessionName(threadId, t); !st.ok()) {
    self->log().warn({{"threadId", threadId}, {"error", st.error().message()}}, "Session title generation failed");
    co_return;
  }
  // Sent only after the name is stored, so a front end that reloads the session list on this event
  // finds the new title.
  StreamEventJson ev;
  ev["type"] = "session_title_updated";
  ev["threadId"] = threadId;
  ev["title"] = t;
  onEvent(std::move(ev));
}

}  // namespace

llm::LlmConfig resolveConfig(const config::ConfigPaths& paths, llm::LlmProviders& providers,
                             const llm::EnvLookup& env) {
  // Stored settings win only as a complete set: with a provider and model but a token limit of 0
  // or "many", the whole set is passed over and the environment decides.
  if (auto stored = config::loadLlmConfig(paths)) {
    auto provider = textOf(stored->provider);
    auto model = textOf(stored->model);
    auto maxTokens = integerOf(stored->maxTokens);
    if (provider && model && maxTokens && *maxTokens > 0) {
      // Stored keys are registered before the caller builds a graph, and empty ones are skipped so
      // that they do not replace a key the registry already has.
      auto keys = config::loadAllStoredApiKeys(paths);
      if (keys.anthropic && !keys.anthropic->empty()) providers.setApiKey("anthropic", *keys.anthropic);
      if (keys.openai && !keys.openai->empty()) providers.setApiKey("openai", *keys.openai);
      if (keys.openrouter && !keys.openrouter->empty()) providers.setApiKey("openrouter", *keys.openrouter);
      // Temperature and topP stay unset when the file has none; the defaults 0.3 and 0.9 belong to
      // the environment path below.
      return {*provider, *model, *maxTokens, numberOf(stored->temperature), numberOf(stored->topP)};
    }
  }
  auto set = [&](const char* name) {
    auto v = env(name);
    return v && !v->empty();
  };
  std::string model = env("AGENT_MODEL").value_or("");
  // Remembered because the OpenAI branch changes the model only when none was asked for.
  bool modelGiven = !model.empty();
  if (!modelGiven) model = "claude-sonnet-4-20250514";
  llm::LlmConfig c;
  c.maxTokens = envInteger(env, "AGENT_MAX_TOKENS").value_or(2048);
  c.temperature = envNumber(env, "AGENT_TEMPERATURE").value_or(0.3);
  c.topP = envNumber(env, "AGENT_TOP_P").value_or(0.9);
  c.model = model;
  // The first key found decides, in the order OpenRouter, Anthropic, OpenAI. With both an
  // Anthropic and an OpenAI key and no AGENT_MODEL, the result is anthropic with the Claude
  // default.
  if (set("OPENROUTER_API_KEY")) {
    c.provider = "openrouter";
  } else if (set("ANTHROPIC_API_KEY")) {
    c.provider = "anthropic";
  } else if (set("OPENAI_API_KEY")) {
    c.provider = "openai";
    // The default set above is a Claude model, so it is swapped for an OpenAI one; a model named
    // in AGENT_MODEL is kept as given.
    if (!modelGiven) c.model = "gpt-4o-mini";
  } else {
    // Without any key a provider is still named, so that the service has a configuration to show
    // and to rebuild from once a key is set.
    c.provider = "anthropic";
  }
  return c;
}

asio::awaitable<base::Result<std::shared_ptr<AgentService>>> createDeepAgentService(ToolSets toolSets,
                                                                                    DeepAgentServiceOptions options) {
  // Fills only what the caller left out, so a test or an embedding program can bring its own
  // paths, provider registry and environment.
  if (!options.dbPath) options.dbPath = getSessionDatabasePath();
  if (!options.configPaths) options.configPaths = config::defaultConfigPaths();
  if (!options.providers) options.providers = &llm::llmProviders();
  if (!options.env) options.env = llm::processEnv();
  Logger log = createLogger("agent-service");
  log.info({{"dbPath", *options.dbPath}}, "Initializing multi-agent service graph");

  auto checkpointer = createCheckpointer(*options.dbPath);
  if (!checkpointer.ok()) co_return base::fail(std::move(checkpointer).error());
  // One connection for both stores: see openSessionDatabase.
  auto store = SessionStore::open((*checkpointer)->database());
  if (!store.ok()) co_return base::fail(std::move(store).error());
  auto history = createHistoryService(*store);
  if (!history.ok()) co_return base::fail(std::move(history).error());
  std::shared_ptr<HistoryService> historyService = std::move(history).value();

  // Has to run before the options are moved into the service below.
  llm::LlmConfig config = resolveConfig(*options.configPaths, *options.providers, options.env);
  // Background work runs on the caller's executor unless the options name another loop.
  asio::any_io_executor loop = co_await asio::this_coro::executor;
  if (options.loop) loop = *options.loop;
  // Must be created as a shared pointer, because chatStream calls shared_from_this.
  auto service = std::make_shared<DeepAgentService>(std::move(options), std::move(checkpointer).value(),
                                                    std::move(store).value(), historyService, std::move(toolSets));
  // Starts with an empty MCP load, so the service is ready without waiting for any server.
  auto graph = service->buildGraph(config, McpLoadResult{});
  if (graph.ok()) {
    service->setGraph(std::move(graph).value());
    log.info({{"config", configLog(config)}}, "Agent graph created successfully");
  } else {
    // The service still answers provider, key and model-list calls, so the user can fix this.
    log.warn({{"config", configLog(config)}, {"error", graph.error().message()}}, "Agent graph has no usable model");
    service->setGraph(service->unusableGraph(config, McpLoadResult{}, graph.error().message()));
  }
  // Started only after a graph is set, since the load reads the configuration of the graph in
  // force; the task's own pointer keeps the service alive until the load ends.
  base::spawn(loop, "MCP load", DeepAgentService::loadMcp(service));
  co_return std::shared_ptr<AgentService>(std::move(service));
}

bool deliverApprovalRequest(AgentService& service, const std::string& turnId, StreamEventJson event) {
  // Any other AgentService implementation gives a null pointer here, so the function returns false
  // and the event is dropped.
  auto* concrete = dynamic_cast<DeepAgentService*>(&service);
  return concrete && concrete->deliverApproval(turnId, std::move(event));
}

}  // namespace deep_agent
