#pragma once
// The front end's one application state record, `App`, with its companion records. Only the run
// loop touches it (no locks). Key handling, transcript, portfolio and command operations live in
// input.cpp, chat.cpp, portfolio.cpp and commands.cpp; drawing reads the record and writes back
// only the fields marked (drawing).
//
// Time, randomness and the few outside effects (saving the theme or the watchlist, opening the
// settings folder) come in through `Services`, so tests run on a fixed clock and seed.

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/input.hpp"
#include "app/text_field.hpp"
#include "base/result.hpp"
#include "rpc/records.hpp"
#include "term/input_decoder.hpp"

namespace tavik {

using Instant = std::chrono::steady_clock::time_point;

// The largest chat_scroll value: follow the end of the transcript.
inline constexpr uint64_t kFollow = std::numeric_limits<uint64_t>::max();
inline constexpr size_t kThemeCount = 6;
inline constexpr size_t kMaxActivity = 12;
inline constexpr size_t kParticleCount = 25;

enum class Mode : uint8_t {
  ThemePicker = 0,
  Status = 1,
  Help = 2,
  CommandPalette = 3,
  WatchlistSelect = 4,
  SessionPicker = 5,
  ProviderPicker = 6,
  ModelPicker = 7,
  ApiKeyInput = 8,
  CustomModelInput = 9,
  WatchlistInput = 10,
  TradeApproval = 11,
  Quitting = 12,
  Normal = 13,
};

struct Rect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool empty() const { return width == 0 || height == 0; }
  // Sums saturate at 65535.
  bool contains(uint16_t column, uint16_t row) const;
  bool operator==(const Rect&) const = default;
};

enum class Role : uint8_t { User = 0, Assistant = 1, Tool = 2 };

// Clock and local-time formatting; every instant and shown time of the state comes from here.
struct Clock {
  std::function<Instant()> now;
  std::function<int64_t()> epoch_ms;  // wall clock, ms since the Unix epoch (may be negative)
  std::function<std::string(int64_t epoch_ms, const char* format)> local_time;  // strftime format
  static Clock system();
  std::string local_now(const char* format) const { return local_time(epoch_ms(), format); }
};

struct Services {
  Clock clock = Clock::system();
  std::function<uint32_t()> random;                      // uniform 32-bit
  std::function<base::Status(size_t theme)> save_theme;  // failures are ignored
  std::function<base::Status(const std::vector<std::string>&)> save_watchlist;
  std::function<void(const std::string& folder)> open_folder;  // file manager, silent
  std::function<std::string()> settings_folder;                // "~/.tavik"
  // Puts text on the system clipboard (the screen's OSC 52); unset: copying fails.
  std::function<base::Status(const std::string& text)> set_clipboard;
  // Real clock, a per-thread random engine, no-op saves and the platform's file opener.
  static Services system();
};

struct TranscriptMessage {
  std::string content;
  std::string time;  // local "%H:%M:%S" when made (loaded history: of its timestamp)
  // When the entry was made, ms since the epoch; saved as the record's timestamp so a message
  // keeps its own time across saves.
  uint64_t timestamp = 0;
  std::optional<std::string> tool_label;
  std::optional<std::string> meta;
  std::optional<TokenUsage> token_usage;
  bool group_expanded = false;
  bool detail_expanded = false;
  bool reasoning = false;
  bool streaming = false;
  Role role = Role::User;

  static TranscriptMessage user(std::string text, const Clock& clock);
  static TranscriptMessage placeholder(const Clock& clock);
};

struct SessionState {
  std::vector<TranscriptMessage> messages;
  std::string stream_buffer;
  std::optional<Instant> last_delta_render;
  std::optional<Instant> stream_started;
  uint64_t chat_scroll = 0;
  uint64_t revision = 0;  // the last save revision given out
};

enum class ToastKind : uint8_t { Info, Error };
// The activity log's badges: OK, WRN, ERR.
enum class ActivityLevel : uint8_t { Ok, Warning, Error };

struct Toast {
  std::string text;
  ToastKind kind = ToastKind::Info;
  Instant expires_at;
};

struct ActivityEntry {
  std::string text;  // "source > detail"
  std::string time;  // local "%H:%M"
  ActivityLevel level = ActivityLevel::Ok;
};

enum class RunStatus : uint8_t { Running, Done, Failed };

struct BackgroundRun {
  std::string name;
  std::optional<std::string> status_text;  // "DONE {:.1}s" / "FAILED {:.1}s"
  Instant started;
  RunStatus status = RunStatus::Running;
};

struct Particle {
  double x = 0;
  double y = 0;
  double speed = 0;
  char32_t glyph = U'\u00b7';
  uint8_t kind = 0;
};

struct HoldingRow {
  std::string label;
  std::string detail;
  double amount = 0;
  double value = 0;
  bool operator==(const HoldingRow&) const = default;
};

struct MarketRow {
  std::string symbol;
  double last = 0;
  double change_24h = 0;
};

// One block of the last chat render, written by drawing; the tool toggles read it.
struct ChatLineRegion {
  uint64_t first_line = 0;
  uint64_t last_line = 0;
  bool tool = false;          // a tool block or a tool group header
  bool group_header = false;  // the header line of a group of tool entries
  size_t message_index = 0;   // the entry the block shows
  size_t group_first = 0;     // for a group header: its first and last entry
  size_t group_last = 0;
};

// Drawing's cache of the rendered transcript, keyed by (generation, width, theme). The rendered
// value itself belongs to the screen code, hence `std::any`.
struct RenderCache {
  uint64_t generation = 0;
  uint16_t width = 0;
  uint8_t theme = 0;
  std::any rendered;
};

// A trade approval request waiting for the user, with the session whose turn raised it.
struct PendingTrade {
  std::string thread_id;
  TradeApprovalRequest request;
};

extern const std::array<const char*, 24> PLACEHOLDER_HINTS;

// The sidebar's portfolio tabs, in the order they are drawn.
enum class PortfolioTab : uint8_t { Spot, Perps, Predict };
// What choosing a watchlist symbol does.
enum class WatchlistAction : uint8_t { Edit, Delete, None };
// The trade approval popup's focused button.
enum class ApprovalButton : uint8_t { Execute, Cancel };

// How long a trade request must have been on screen before its arrows and Enter act.
inline constexpr std::chrono::milliseconds kApprovalArmDelay{500};

struct App {
  // Requires: services with every function set (Services::system() gives them).
  // `theme` and `watchlist` are what the settings file holds (load_theme, load_watchlist).
  App(Services services, std::optional<size_t> theme, std::vector<std::string> watchlist);
  // The start-up constructor: theme and watchlist from the settings file (load_theme,
  // load_watchlist); cannot fail.
  static App create(Services services = Services::system());

  Services services;

  // Mode and overlays.
  Mode mode = Mode::Normal;
  size_t theme = 0;
  size_t theme_selected = 0;
  uint16_t overlay_scroll = 0;
  uint16_t overlay_rows = 0;  // (drawing)
  bool sidebar_visible = true;
  PortfolioTab portfolio_tab = PortfolioTab::Spot;
  bool running = true;
  bool quit_requested = false;
  TextField palette_query;
  size_t palette_selected = 0;
  std::vector<std::pair<size_t, Rect>> palette_row_rects;  // (drawing)
  WatchlistAction watchlist_action = WatchlistAction::None;
  size_t watchlist_selected = 0;
  TextField watchlist_input;
  bool watchlist_editing = false;
  size_t session_selected = 0;
  size_t provider_selected = 0;
  size_t model_selected = 0;
  std::string model_filter;
  TextField api_key_input;
  TextField custom_model_input;
  std::optional<TradeApprovalRequest> pending_approval;  // shown by TradeApproval
  std::string pending_approval_thread;                   // its session
  std::deque<PendingTrade> approval_queue;               // requests waiting behind it
  ApprovalButton approval_button = ApprovalButton::Cancel;
  // (drawing) The approval id whose popup the last frame showed whole, and where its buttons were.
  // Execute is refused for a request the user has not seen (a terminal too small for the popup).
  std::optional<std::string> approval_drawn_id;
  // (drawing) Since when that popup has been on screen whole without a break. Its keys act only
  // kApprovalArmDelay later: arrows and Enter typed for the input line as the popup came up must
  // not pick Execute and place the order.
  std::optional<Instant> approval_shown_since;
  Rect approval_execute_rect, approval_cancel_rect;

  // Input line.
  TextField input;
  bool input_focused = true;
  bool slash_popup = false;
  size_t slash_selected = 0;

  // Chat and transcript.
  std::vector<TranscriptMessage> messages;
  std::string stream_buffer;
  bool streaming = false;
  bool stop_requested = false;
  std::optional<Instant> stream_started;
  std::optional<Instant> last_delta_render;
  uint64_t chat_scroll = 0;
  uint64_t chat_lines = 0;     // (drawing)
  uint64_t chat_viewport = 0;  // (drawing)
  uint64_t chat_generation = 1;
  std::optional<RenderCache> render_cache;    // (drawing)
  std::vector<ChatLineRegion> chat_regions;   // (drawing)
  std::vector<std::string> chat_plain_lines;  // (drawing)
  std::optional<std::pair<uint64_t, uint64_t>> selection_anchor;
  std::optional<std::pair<uint64_t, uint64_t>> selection_cursor;
  bool selecting = false;
  bool dragging_chat_scrollbar = false;
  uint16_t chat_scrollbar_grab = 0;

  // Sessions.
  std::optional<std::string> current_session_id;
  std::string current_session_name;
  std::vector<SessionInfo> sessions;
  std::map<std::string, SessionState> session_store;
  std::map<std::string, std::deque<std::string>> pending_queue;
  std::map<std::string, BackgroundRun> background_runs;
  std::set<std::string> deleted_sessions;  // never saved again in this run
  // Sessions whose stored history has not been read (its load failed or timed out): a save would
  // replace that history with what little the screen holds, so none is made until it is read.
  std::set<std::string> history_unread;

  // Agent and connection.
  std::string model = "loading...";
  std::string provider;
  std::vector<ProviderInfo> providers;
  bool agent_connected = true;
  uint32_t tools_count = 0;
  std::vector<std::string> mcp_servers;
  bool rpc_connected = false;

  // Portfolio and market.
  std::vector<HoldingRow> spot_rows;
  std::vector<HoldingRow> perps_rows;
  double spot_total = 0;
  double perps_pnl_percent_avg = 0;
  double perps_total_pnl = 0;
  double perps_usdm_total = 0;
  double perps_coinm_total = 0;
  double perps_total = 0;
  size_t portfolio_scroll = 0;
  size_t portfolio_selected = 0;
  std::vector<MarketRow> tickers;
  std::vector<std::string> watchlist;
  size_t market_selected = 0;
  bool watchlist_loading = true;
  bool spot_loading = true;
  bool perps_loading = true;
  std::optional<std::string> spot_error;
  std::optional<std::string> perps_error;
  uint16_t sidebar_scroll = 0;
  bool dragging_sidebar_scrollbar = false;
  uint16_t sidebar_scrollbar_grab = 0;

  // Notices, animation and metrics.
  std::optional<Toast> toast;
  std::deque<ActivityEntry> activity;
  std::string hint = PLACEHOLDER_HINTS[0];
  size_t hint_index = 0;
  uint64_t tick_count = 0;
  uint8_t spinner_frame = 0;
  std::vector<Particle> particles;
  Instant metrics_window_start;
  uint64_t frames_in_window = 0;
  uint64_t ticks_in_window = 0;
  uint64_t loops_in_window = 0;
  double draw_time_sum = 0;
  double loop_time_sum = 0;
  double draw_time_avg = 0;
  double loop_time_avg = 0;
  uint32_t fps = 0;
  uint32_t tps = 0;
  uint64_t memory_bytes = 0;
  uint64_t dropped_ticks = 0;

  // Hit-test rectangles (drawing).
  Rect tabs_rect, portfolio_rows_rect, market_rows_rect, sidebar_scrollbar_rect, input_rect, main_rect, sidebar_rect,
      chat_rect, chat_scrollbar_rect, overlay_rect;

  // --- state.cpp ---
  void on_tick();
  void notify(std::string text, ToastKind kind, uint32_t lifetime_ms);
  void log_activity(ActivityLevel level, std::string text);
  void apply_agent_status(bool connected, uint32_t tools, const std::optional<std::string>& new_model,
                          const std::optional<std::string>& new_provider, const std::vector<std::string>& servers);
  std::vector<std::pair<size_t, std::string>> model_choices() const;
  Instant now() const { return services.clock.now(); }
  // True when the pending request has been on screen whole for kApprovalArmDelay.
  bool trade_approval_armed() const;

  // --- input.cpp ---
  KeyOutcome handle_key(const term::KeyEvent& key);
  // Mouse clicks, drags, wheel and selection copy; defined with the mouse handling (mouse.cpp).
  void handle_mouse(const term::MouseEvent& event);
  // Scrolls the chat by k lines (only with a non-empty transcript); never returns to follow.
  void scroll_chat_up(uint64_t k);
  void scroll_chat_down(uint64_t k);
  uint64_t effective_chat_position() const;

  // --- trade approvals (trade_approvals.cpp) ---
  // Shows a request of the visible session, or queues it behind the one shown.
  void push_trade_approval(std::string thread_id, TradeApprovalRequest request);
  // Removes every request of a session (its turn was stopped, or the session deleted) and returns
  // their approval ids, oldest first, for the caller to reject.
  std::vector<std::string> take_trade_approvals_of(const std::string& thread_id);
  // A decision could not be sent: the request goes back before the user, first in line.
  void reopen_trade_approval(const TradeDecisionSubmission& decision, const std::string& error);

  // --- chat.cpp: visible transcript ---
  void clear_chat();
  void begin_exchange(std::string text);
  bool append_delta(std::string_view text);
  void add_tool_call(std::string_view name, std::string_view args);
  void add_tool_result(std::string_view name, std::string_view result);
  void finish_stream(std::string_view final_text, const std::optional<TokenUsage>& usage);
  void fail_stream(std::string_view error);
  void stop_stream(std::string_view text);
  bool toggle_tool_range(size_t first, size_t last);
  bool toggle_tool_detail_at_line(uint64_t line);
  void transcript_changed();

  // --- chat.cpp: queue ---
  size_t queue_message(const std::string& thread_id, std::string text);
  std::optional<std::string> pop_queued(const std::string& thread_id);
  void clear_queue(const std::string& thread_id);
  const std::deque<std::string>* queued_for_current() const;

  // --- chat.cpp: stored sessions ---
  void store_current_session();
  void restore_session(const std::string& thread_id);
  uint64_t next_save_revision(const std::string& thread_id);
  // Applies a save's answer. When the service ignored it as stale (its stored revision is newer,
  // e.g. from an earlier run), the session's counter is raised above the stored revision and true
  // is returned: the caller saves again with next_save_revision, so no history is lost.
  bool note_save_result(const std::string& thread_id, const SaveChatHistoryResponse& response);
  // A deleted session: dropped from the store, the background runs, the queue and the pending
  // trade approvals (whose ids are returned for rejection), and never saved again.
  std::vector<std::string> forget_session(const std::string& thread_id);
  bool is_deleted(const std::string& thread_id) const { return deleted_sessions.count(thread_id) != 0; }
  bool history_is_unread(const std::string& thread_id) const { return history_unread.count(thread_id) != 0; }
  void begin_background_exchange(const std::string& thread_id, std::string text);
  void apply_background_event(const std::string& thread_id, const StreamEvent& event);
  void fail_background_stream(const std::string& thread_id, std::string_view error);
  std::vector<ChatMessageData> chat_history_of(const std::string& thread_id) const;
  std::vector<ChatMessageData> session_history(const std::string& thread_id) const;

  // --- chat.cpp: background runs ---
  void start_background_run(const std::string& thread_id, std::string name);
  std::optional<std::string> finish_background_run(const std::string& thread_id, bool ok);
  void remove_background_run(const std::string& thread_id);

  // --- portfolio.cpp ---
  void apply_spot(const PortfolioResponse& response);
  void apply_perps(const PerpsResponse& response);
  void add_watchlist_symbol(std::string_view text);
  void remove_selected_symbol();

  // --- commands.cpp ---
  std::vector<size_t> slash_matches() const;
  size_t selected_slash_command() const;
  void update_slash_popup();
  void run_slash_command(size_t command);
  std::vector<std::pair<size_t, std::vector<size_t>>> palette_groups() const;
  size_t selected_palette_entry() const;
  void run_palette_entry(size_t entry);

  // Shared steps of the handlers.
  void close_overlay();
  void clear_input();
  void toggle_sidebar();
  void start_new_session();
  void stop_response();

 private:
  // handle_key by mode (input.cpp).
  bool handle_ctrl_key(term::KeyEvent& key);
  // Brings up the first request of the line. Requires: the line is not empty.
  void show_next_trade_approval();
  void handle_normal_key(const term::KeyEvent& key, KeyOutcome& out);
  void handle_text_overlay_key(const term::KeyEvent& key);
  void handle_theme_key(const term::KeyEvent& key);
  void handle_palette_key(const term::KeyEvent& key, KeyOutcome& out);
  void handle_watchlist_select_key(const term::KeyEvent& key);
  void handle_watchlist_input_key(const term::KeyEvent& key);
  void handle_session_key(const term::KeyEvent& key, KeyOutcome& out);
  void handle_provider_key(const term::KeyEvent& key);
  void handle_model_key(const term::KeyEvent& key, KeyOutcome& out);
  void handle_api_key_input_key(const term::KeyEvent& key, KeyOutcome& out);
  void handle_custom_model_key(const term::KeyEvent& key, KeyOutcome& out);
  void handle_trade_approval_key(const term::KeyEvent& key, KeyOutcome& out);
  void reset_chat_view();
  Particle new_particle(double w, double h);
  double random_unit();
};

}  // namespace tavik
