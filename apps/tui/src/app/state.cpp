/*
 * Builds the App and keeps its time-driven and shared state. Clock and Services hold the outside
 * world as replaceable functions, and App::create joins the stored settings to the services it is
 * given. on_tick then drives everything periodic: metrics, the rotating hint, the spinner,
 * particles and toast expiry. The remaining methods record agent status, activity and toasts, and
 * list the models to choose from.
 */
#include "app/state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include "fs/folders.hpp"
#include "settings/persistence.hpp"

// POSIX leaves this declaration to the program; it passes our environment on to the spawned
// opener.
extern char** environ;

namespace tavik {

// The size is fixed in the type: removing an entry without lowering it would leave a null pointer
// at the end for on_tick to pick.
const std::array<const char*, 24> PLACEHOLDER_HINTS = {
    "switch to binance exchange",
    "place market buy 0.001 BTC/USDT",
    "place limit sell 0.001 BTC/USDT at 90000",
    "cancel order with id on BTC/USDT",
    "get ticker BTC/USDT",
    "get chart BTC/USDT timeframe 4h limit 100",
    "list available exchanges",
    "run health check",
    "show my spot portfolio",
    "show my perps positions",
    "show total portfolio value",
    "list usdm perp markets with filter BTC",
    "get perp ticker BTC/USDT:USDT on usdm",
    "get funding rate BTC/USDT:USDT on usdm",
    "get position mode BTC/USDT:USDT on usdm",
    "set position mode hedge for BTC/USDT:USDT on usdm",
    "set cross margin for BTC/USDT:USDT on usdm",
    "set leverage 10x for BTC/USDT:USDT on usdm",
    "get leverage for BTC/USDT:USDT on usdm",
    "place perp market buy 0.01 BTC/USDT:USDT on usdm",
    "place perp limit sell 0.01 BTC/USDT:USDT at 90000 on usdm",
    "cancel perp order id on BTC/USDT:USDT usdm",
    "close perp position BTC/USDT:USDT on usdm",
    "open perp long with stop loss and take profit",
};

namespace {

// Stops at 65535 instead of wrapping, which would put a rectangle's far edge before its near one.
uint16_t sat_add(uint16_t a, uint16_t b) { return static_cast<uint16_t>(std::min<uint32_t>(uint32_t(a) + b, 0xffff)); }

std::string format_local(int64_t epoch_ms, const char* format) {
  // Rounds down for times before 1970 as well: -1 ms becomes second -1, where plain division would
  // give 0.
  std::time_t secs = static_cast<std::time_t>(epoch_ms >= 0 ? epoch_ms / 1000 : (epoch_ms - 999) / 1000);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return {};
  char buf[64];
  // strftime returns 0 when the text doesn't fit the buffer, which yields an empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Starts the desktop's opener on a folder: no shell, its output sent to /dev/null (it would damage
// the full-screen interface), not waited for; a small thread reaps it so no zombie stays behind.
void open_with_file_manager(const std::string& folder) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(folder.c_str()), nullptr};
  pid_t pid;
  // Searches PATH for the program. The folder is passed as one argument, so spaces or quotes in it
  // need no escaping.
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // The thread copies pid because this function returns before the opener exits.
  std::thread([pid] {
    int status;
    waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace

// The right and bottom edges are excluded: x = 5 with width 3 covers columns 5 to 7. A rectangle
// without width or height contains nothing.
bool Rect::contains(uint16_t column, uint16_t row) const {
  return x <= column && column < sat_add(x, width) && y <= row && row < sat_add(y, height);
}

Clock Clock::system() {
  Clock c;
  // Steady time is used for intervals and expiry, so setting the system clock doesn't disturb
  // them; epoch_ms is wall-clock time for display.
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.epoch_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  c.local_time = format_local;
  return c;
}

Services Services::system() {
  Services s;
  s.random = [] {
    // Each thread seeds its own engine once, so calls need no lock.
    thread_local std::mt19937 engine{std::random_device{}()};
    return static_cast<uint32_t>(engine());
  };
  s.save_theme = [](size_t theme) -> base::Status {
    if (theme >= kThemeCount) return base::fail("no such theme");
    return settings::save_theme(theme);
  };
  s.save_watchlist = [](const std::vector<std::string>& symbols) { return settings::save_watchlist(symbols); };
  s.open_folder = open_with_file_manager;
  s.settings_folder = [] {
    auto home = files::home_dir();
    return home ? (*home / ".tavik").string() : std::string();
  };
  return s;
}

App App::create(Services services) {
  size_t stored = settings::load_theme();
  std::optional<size_t> theme;
  // A stored index outside the theme list is dropped, and the constructor then falls back to theme
  // 0.
  if (stored < kThemeCount) theme = stored;
  return App(std::move(services), theme, settings::load_watchlist());
}

TranscriptMessage TranscriptMessage::user(std::string text, const Clock& clock) {
  TranscriptMessage m;
  // The clock is read once, so the shown time and the timestamp describe the same moment.
  int64_t ms = clock.epoch_ms();
  m.content = std::move(text);
  m.time = clock.local_time(ms, "%H:%M:%S");
  m.timestamp = ms > 0 ? static_cast<uint64_t>(ms) : 0;
  m.role = Role::User;
  return m;
}

// Reuses user() for the time fields, then changes the role and marks the message as still
// streaming.
TranscriptMessage TranscriptMessage::placeholder(const Clock& clock) {
  TranscriptMessage m = user("Thinking...", clock);
  m.role = Role::Assistant;
  m.streaming = true;
  return m;
}

App::App(Services svc, std::optional<size_t> initial_theme, std::vector<std::string> initial_watchlist)
    : services(std::move(svc)) {
  theme = initial_theme && *initial_theme < kThemeCount ? *initial_theme : 0;
  watchlist = std::move(initial_watchlist);
  particles.reserve(kParticleCount);
  // Needs services to be set already, since each particle draws random numbers from it; the
  // initialiser list sees to that.
  for (size_t i = 0; i < kParticleCount; ++i) particles.push_back(new_particle(80, 30));
  metrics_window_start = now();
}

// In the range [0, 1): the largest draw, 4294967295, divided by 2^32 stays below 1.
double App::random_unit() { return static_cast<double>(services.random()) / 4294967296.0; }

Particle App::new_particle(double w, double h) {
  // kind = floor(r * 3 / 2^32), redrawn when the low 32 bits of r * 3 are all ones so the three
  // kinds are equally likely.
  uint64_t r3;
  // 2^32 isn't divisible by 3, so one draw has to go: 1431655765, whose triple is 0xffffffff.
  // Keeping it would give kind 0 one value more than the others.
  do {
    r3 = uint64_t(services.random()) * 3;
  } while ((r3 & 0xffffffffu) == 0xffffffffu);
  Particle p;
  p.kind = static_cast<uint8_t>(r3 >> 32);
  static constexpr char32_t glyphs[] = {U'\u00b7', U'o', U'\u25cf'};
  p.glyph = glyphs[p.kind];
  p.x = random_unit() * w;
  p.y = random_unit() * h;
  p.speed = 0.05 + random_unit() * 0.25;
  return p;
}

// Assumes regular calls: apart from the metrics and the toast, everything here is timed by
// counting ticks, so its speed follows the tick rate.
void App::on_tick() {
  ++tick_count;
  ++ticks_in_window;
  Instant t = now();
  double elapsed = std::chrono::duration<double>(t - metrics_window_start).count();
  if (elapsed >= 1.0) {
    auto per_second = [&](uint64_t n) {
      // Divides by the time that really passed, since the window closes on the first tick after a
      // full second: 130 ticks in 1.3 s give 100.
      double v = std::round(static_cast<double>(n) / elapsed);
      return static_cast<uint32_t>(std::clamp(v, 0.0, 4294967295.0));
    };
    tps = per_second(ticks_in_window);
    fps = per_second(frames_in_window);
    draw_time_avg = frames_in_window ? draw_time_sum / static_cast<double>(frames_in_window) : 0;
    loop_time_avg = loops_in_window ? loop_time_sum / static_cast<double>(loops_in_window) : 0;
    // Reset only after the rates and averages above have used them; all counters share one window.
    frames_in_window = ticks_in_window = loops_in_window = 0;
    draw_time_sum = loop_time_sum = 0;
    metrics_window_start = t;
  }
  if (tick_count % 600 == 0) {
    hint_index = (hint_index + 1) % PLACEHOLDER_HINTS.size();
    hint = PLACEHOLDER_HINTS[hint_index];
  }
  if (tick_count % 6 == 0) ++spinner_frame;
  if (tick_count % 2 == 0) {
    for (auto& p : particles) {
      p.y -= p.speed;
      // A particle that leaves the top comes back at the bottom in the same column.
      if (p.y < 0) p.y = 30.0;
    }
  }
  if (tick_count % 60 == 0 && !particles.empty()) {
    size_t i = static_cast<size_t>(random_unit() * static_cast<double>(particles.size()));
    // Guards the index in case rounding reaches the size itself.
    i = std::min(i, particles.size() - 1);
    particles[i] = new_particle(80, 30);
    particles[i].y = 30.0;
  }
  if (toast && t >= toast->expires_at) toast.reset();
}

// There is one toast at a time; a new one replaces the old, whatever time it had left.
void App::notify(std::string text, ToastKind kind, uint32_t lifetime_ms) {
  toast = Toast{std::move(text), kind, now() + std::chrono::milliseconds(lifetime_ms)};
}

void App::log_activity(ActivityLevel level, std::string text) {
  activity.push_back(ActivityEntry{std::move(text), services.clock.local_now("%H:%M"), level});
  while (activity.size() > kMaxActivity) activity.pop_front();
}

// Logs changes, not states, so repeating the same status adds no entries. The old values are
// copied before being overwritten. Going from disconnected with no tools to one server and 5 tools
// logs three lines: the server, the connection and the tool count. A missing model or provider
// keeps the current one.
void App::apply_agent_status(bool connected, uint32_t tools, const std::optional<std::string>& new_model,
                             const std::optional<std::string>& new_provider, const std::vector<std::string>& servers) {
  bool old_connected = agent_connected;
  uint32_t old_tools = tools_count;
  std::vector<std::string> old_servers = mcp_servers;
  agent_connected = connected;
  tools_count = tools;
  mcp_servers = servers;
  if (new_model) model = *new_model;
  if (new_provider) provider = *new_provider;
  if (connected && servers != old_servers && !servers.empty()) {
    log_activity(ActivityLevel::Ok, fmt::format("MCP > {} connected", fmt::join(servers, ", ")));
  }
  if (connected != old_connected) {
    if (connected) {
      log_activity(ActivityLevel::Ok, fmt::format("tools > MCP connected {} tools", tools));
    } else {
      log_activity(ActivityLevel::Error, "tools > MCP disconnected");
    }
  }
  if (tools != old_tools) log_activity(ActivityLevel::Ok, fmt::format("tools > {} available", tools));
}

// Each pair holds the model's index in the provider's full list, so it stays valid under a filter.
// For Alpha, Beta and alphabet, the filter "ALP" gives indexes 0 and 2, then the custom entry with
// index 3, one past the last model. That entry is added whatever the filter says.
std::vector<std::pair<size_t, std::string>> App::model_choices() const {
  std::vector<std::pair<size_t, std::string>> out;
  // A refreshed, shorter provider list can leave the selection past its end: nothing to choose.
  if (providers.empty() || provider_selected >= providers.size()) return out;
  const auto& models = providers[provider_selected].models;
  std::string filter = model_filter;
  for (auto& c : filter) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < models.size(); ++i) {
    std::string lower = models[i];
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (filter.empty() || lower.find(filter) != std::string::npos) out.emplace_back(i, models[i]);
  }
  out.emplace_back(models.size(), "Custom model...");
  return out;
}

}  // namespace tavik
