// The firewall rule of the API port on the real binary, with fake `ufw` and `firewall-cmd`
// tools first on PATH that log their arguments and answer as the case says.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/runtime_process.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using test::RuntimeProcess;

// Each call as one line: the tool's name and its arguments, separated by '|'.
constexpr const char* kLogCall =
    "#!/bin/sh\n"
    "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '|%s' \"$a\"; done; echo; } >> \"$FAKE_LOG\"\n";

constexpr const char* kFakeUfw =
    "case \"$1\" in\n"
    "status)\n"
    "  if [ -n \"$UFW_STATUS_RC\" ]; then echo 'ERROR: You need to be root to run this command' >&2;"
    " exit \"$UFW_STATUS_RC\"; fi\n"
    "  printf 'Status: %s\\n\\nTo                         Action      From\\n--                         "
    "------"
    "      ----\\n' \"$UFW_STATE\"\n"
    "  [ -n \"$UFW_RULE\" ] && printf '%-26s ALLOW       Anywhere                   # %s\\n' "
    "\"$UFW_RULE_PORT\" \"$UFW_RULE\"\n"
    "  [ -n \"$UFW_VANISH\" ] && /bin/rm -f \"$0\"\n"
    "  exit 0 ;;\n"
    "allow)\n"
    "  if [ \"${UFW_ADD_RC:-0}\" != 0 ]; then echo '  ERROR: You need to be root to run this command  ' >&2;"
    " exit \"$UFW_ADD_RC\"; fi\n"
    "  echo 'Rule added'; echo 'Rule added (v6)'; exit 0 ;;\n"
    "esac\n"
    "exit 9\n";

constexpr const char* kFakeFirewallCmd =
    "case \"$1\" in\n"
    "--state) if [ \"$FIREWALLD\" = running ]; then echo running; exit 0; fi; echo 'not running'; exit 252 "
    ";;\n"
    "--query-port=*) if [ \"$FIREWALLD_HAS_PORT\" = yes ]; then echo yes; exit 0; fi; echo no; exit 1 ;;\n"
    "esac\n"
    "if [ \"${FIREWALLD_ADD_RC:-0}\" != 0 ]; then echo 'Authorization failed.' >&2; exit "
    "\"$FIREWALLD_ADD_RC\"; fi\n"
    "echo success\n";

struct Case {
  const char* name;
  bool ufw, firewalld;  // which fakes are on PATH
  std::vector<std::pair<std::string, std::string>> env;
  // The calls in order, with {port} and {rule} filled in.
  const char* calls;
  // The one firewall line of the console ("level msg"), or "" for none.
  const char* line;
};

std::string filled(std::string text, std::uint16_t port) {
  const std::string rule = "Ostrel Vuriduzev Irezeza REST " + std::to_string(port);
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"{port}", std::to_string(port)}, {"{rule}", rule}})
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// "level msg" of every console line that reports on the firewall rule.
std::vector<std::string> firewall_lines(const std::string& console) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < console.size()) {
    std::size_t nl = console.find('\n', start);
    if (nl == std::string::npos) nl = console.size();
    auto j = nlohmann::json::parse(console.substr(start, nl - start), nullptr, false);
    start = nl + 1;
    if (j.is_discarded() || !j.is_object()) continue;
    const std::string msg = j.value("msg", "");
    if (msg.find("rule for REST API port") != std::string::npos ||
        msg.find("host firewall") != std::string::npos)
      out.push_back(j.value("level", "") + " " + msg);
  }
  return out;
}

// Starts every case side by side (each with its own data folder, port and fakes), then checks
// the calls each fake saw and the one line each run logged.
void run_cases(const std::vector<Case>& cases) {
  struct Run {
    const Case* c;
    std::unique_ptr<test::TempDir> tmp;
    std::optional<RuntimeProcess> rt;
    std::uint16_t port;
  };
  std::vector<Run> runs;
  for (const Case& c : cases) {
    auto tmp = std::make_unique<test::TempDir>();
    const fs::path bin = *tmp / "bin";
    fs::create_directories(bin);
    auto fake = [&](const char* tool, const char* body) {
      test::write_text(bin / tool, std::string(kLogCall) + body);
      fs::permissions(bin / tool, fs::perms::owner_all);
    };
    if (c.ufw) fake("ufw", kFakeUfw);
    if (c.firewalld) fake("firewall-cmd", kFakeFirewallCmd);
    const std::uint16_t port = test::free_tcp_port();
    std::vector<std::pair<std::string, std::string>> env;
    for (const auto& [key, value] : c.env) env.emplace_back(key, filled(value, port));
    env.emplace_back("PATH", bin.string() + ":/usr/bin:/bin");
    env.emplace_back("FAKE_LOG", (*tmp / "calls.txt").string());
    // Intuiface mode without a profile: no window, the start-up runs up to the control server.
    auto rt = RuntimeProcess::start(
        *tmp / "data",
        {.args = {"--mode", "intuiface", "--port", std::to_string(port)}, .env = env, .pass_port = false});
    runs.push_back({&c, std::move(tmp), std::move(rt), port});
  }
  for (Run& run : runs) {
    SCOPED_TRACE(run.c->name);
    ASSERT_TRUE(run.rt->wait_for_log("REST API on", std::chrono::seconds(30))) << run.rt->console();
    const std::uint16_t port = run.port;
    EXPECT_EQ(test::read_text(*run.tmp / "calls.txt"), filled(run.c->calls, port));
    const std::string line = filled(run.c->line, port);
    EXPECT_EQ(firewall_lines(run.rt->console()),
              line.empty() ? std::vector<std::string>{} : std::vector{line})
        << run.rt->console();
    run.rt->interrupt();
    EXPECT_EQ(run.rt->wait_exit(), 0);
  }
}

TEST(FirewallRule, Ufw) {
  std::vector<Case> cases = {
      {"active, no rule: added by its comment",
       true,
       false,
       {{"UFW_STATE", "active"}},
       "ufw|status\nufw|allow|{port}/tcp|comment|{rule}\n",
       "info Created ufw rule for REST API port {port}"},
      {"active, the rule present: nothing added, nothing logged",
       true,
       false,
       {{"UFW_STATE", "active"}, {"UFW_RULE", "{rule}"}, {"UFW_RULE_PORT", "{port}/tcp"}},
       "ufw|status\n",
       ""},
      {"active, the rule of a longer port only",
       true,
       false,
       {{"UFW_STATE", "active"}, {"UFW_RULE", "{rule}1"}, {"UFW_RULE_PORT", "{port}1/tcp"}},
       "ufw|status\nufw|allow|{port}/tcp|comment|{rule}\n",
       "info Created ufw rule for REST API port {port}"},
      {"active, the add refused",
       true,
       false,
       {{"UFW_STATE", "active"}, {"UFW_ADD_RC", "1"}},
       "ufw|status\nufw|allow|{port}/tcp|comment|{rule}\n",
       "warn Could not create ufw rule for REST API port {port}; run once as root or allow the app in ufw. "
       "ERROR: "
       "You need to be root to run this command"},
      {"active, the tool gone before the add",
       true,
       false,
       {{"UFW_STATE", "active"}, {"UFW_VANISH", "1"}},
       "ufw|status\n",
       "warn Could not check ufw rule for REST API port {port}: No such file or directory (os error 2)"},
      {"inactive: no change",
       true,
       false,
       {{"UFW_STATE", "inactive"}},
       "ufw|status\n",
       "info No active host firewall found (ufw or firewalld); no rule needed for REST API port {port}"},
  };
  // Not root: the state is unknown unless ufw's settings file says it is off.
  if (!fs::exists("/etc/ufw/ufw.conf"))
    cases.push_back(
        {"state unreadable: the add tells why",
         true,
         false,
         {{"UFW_STATUS_RC", "1"}, {"UFW_ADD_RC", "1"}},
         "ufw|status\nufw|allow|{port}/tcp|comment|{rule}\n",
         "warn Could not create ufw rule for REST API port {port}; run once as root or allow the app "
         "in ufw. ERROR: You need to be root to run this command"});
  run_cases(cases);
}

TEST(FirewallRule, FirewalldAndNone) {
  std::vector<Case> cases = {
      {"ufw inactive, firewalld running without the port",
       true,
       true,
       {{"UFW_STATE", "inactive"}, {"FIREWALLD", "running"}},
       "ufw|status\nfirewall-cmd|--state\nfirewall-cmd|--query-port={port}/"
       "tcp\nfirewall-cmd|--add-port={port}/"
       "tcp\nfirewall-cmd|--permanent|--add-port={port}/tcp\n",
       "info Created firewalld rule for REST API port {port}"},
      {"firewalld with the port open",
       false,
       true,
       {{"FIREWALLD", "running"}, {"FIREWALLD_HAS_PORT", "yes"}},
       "firewall-cmd|--state\nfirewall-cmd|--query-port={port}/tcp\n",
       ""},
      {"firewalld refusing the add",
       false,
       true,
       {{"FIREWALLD", "running"}, {"FIREWALLD_ADD_RC", "11"}},
       "firewall-cmd|--state\nfirewall-cmd|--query-port={port}/tcp\nfirewall-cmd|--add-port={port}/tcp\n",
       "warn Could not create firewalld rule for REST API port {port}; run once as root or allow the app in "
       "firewalld. Authorization failed."},
      {"firewalld installed, not running",
       false,
       true,
       {{"FIREWALLD", "stopped"}},
       "firewall-cmd|--state\n",
       "info No active host firewall found (ufw or firewalld); no rule needed for REST API port {port}"},
  };
  // Neither tool: only when this machine has no real one on the fakes' PATH.
  if (!fs::exists("/usr/bin/ufw") && !fs::exists("/bin/ufw") && !fs::exists("/usr/bin/firewall-cmd") &&
      !fs::exists("/bin/firewall-cmd"))
    cases.push_back(
        {"neither tool",
         false,
         false,
         {},
         "",
         "info No active host firewall found (ufw or firewalld); no rule needed for REST API port {port}"});
  run_cases(cases);
}

}  // namespace
}  // namespace ostrel
