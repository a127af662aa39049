/*
 * Drives firewall-cmd through the runtime's process runner, one command per step, so that the
 * agent port ends up in the permanent rules of the default zone. OpenAgentPortIfNeeded sets the
 * order: check the port text, find the zone, query, add, query again, reload. Each step depends on
 * the result before it, and a failed one logs a request for manual configuration and ends the
 * sequence. No state is kept between steps; the zone name and the port are handed along as
 * strings.
 */
#include "firewall.hpp"

#include <utility>
#include <vector>

#include "agent_port.hpp"
#include "gofmt/gofmt.hpp"
#include "runtime/exit.hpp"
#include "runtime/process.hpp"
#include "base/stdlog.hpp"

namespace hubward {
namespace {

void Log(const FirewallDeps& deps, std::string_view text) {
  if (deps.log) deps.log(text);
  else base::StdLog(text);
}

// runtime::Exit must not return: the line after it would call an empty std::function, which throws
// std::bad_function_call.
void Exit(const FirewallDeps& deps, int status) {
  if (!deps.end_process) runtime::Exit(status);
  deps.end_process(status);
}

// The output mode decides where callers find the tool's text: with kSeparate the error text is
// read from err, with kCombined everything is read from out.
runtime::ProcessResult Run(runtime::Runtime& rt, std::vector<std::string> args, runtime::ProcessSpec::Output output) {
  runtime::ProcessSpec job;
  job.program = std::string(kFirewallCmd);
  job.args = std::move(args);
  job.output = output;
  return rt.RunProcess(job);
}

// The zone name is pasted into a "--zone=" argument, so the tool's line end has to go. For
// "\npublic\n", b is 1 and e is 6, giving the 6 characters "public"; text of line feeds alone
// gives an empty string. Other white space stays.
std::string TrimLineFeeds(std::string_view s) {
  std::size_t b = s.find_first_not_of('\n');
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of('\n');
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

base::Result<std::string> GetDefaultZone(runtime::Runtime& rt, const FirewallDeps& deps) {
  runtime::ProcessResult r = Run(rt, {"--get-default-zone"}, runtime::ProcessSpec::kSeparate);
  if (!r.ok()) {
    base::Error err = r.error();
    Log(deps, base::Sprintf("Failed to get default firewall zone, Error - %s, Cmd output = %s. Please configure "
                            "firewall manually.\n",
                            err, r.err));
    return err;
  }
  return TrimLineFeeds(r.out);
}

bool IsPortOpen(runtime::Runtime& rt, const std::string& port, const std::string& zone, const FirewallDeps& deps) {
  runtime::ProcessResult r = Run(rt, {"--zone=" + zone, "--permanent", "--query-port=" + port + "/tcp"},
                              runtime::ProcessSpec::kCombined);
  const std::string& out = r.out;
  // firewall-cmd exits non-zero when it prints "no", so a failed status with some text is still an
  // answer to read.
  if (r.ok() || !out.empty()) {
    // "yes" first, and anywhere: an answer like "not" reads as no.
    if (out.find("yes") != std::string::npos) return true;
    if (out.find("no") != std::string::npos) return false;
    // Reached only after a successful exit without text, which counts as open.
    if (out.empty()) return true;
  }
  // An answer we cannot read: count the port as open so that nothing is changed blindly.
  Log(deps, base::Sprintf("Error while adding port %s, error = %v, %s\n. Can not open agent port %s. Configure "
                          "firewall manually",
                          port, r.error(), out, port));
  return true;
}

bool OpenPort(runtime::Runtime& rt, const std::string& port, const std::string& zone, const FirewallDeps& deps) {
  runtime::ProcessResult r = Run(rt, {"--zone=" + zone, "--permanent", "--add-port=" + port + "/tcp"},
                              runtime::ProcessSpec::kCombined);
  if (!r.ok()) {
    Log(deps, base::Sprintf("Failed to open agent port %s, combinedOut: %s, err: %+v\n. Please configure firewall "
                            "manually.\n",
                            port, r.out, r.error()));
    return false;
  }
  Log(deps, base::Sprintf("Added agent port %s to firewall, combinedOut: %s\n", port, r.out));
  return true;
}

bool IsFirewallActive(runtime::Runtime& rt) {
  return Run(rt, {"--state"}, runtime::ProcessSpec::kStdoutOnly).ok();
}

void ReloadFirewalld(runtime::Runtime& rt, const FirewallDeps& deps) {
  runtime::ProcessResult r = Run(rt, {"--reload"}, runtime::ProcessSpec::kStdoutOnly);
  if (!r.ok())
    Log(deps, base::Sprintf("Failed to reload firewalld after adding  port! Error = %s, Cmd output = %s. Please "
                            "reload firewalld manually.\n",
                            r.error(), r.out));
}

void OpenAgentPortIfNeeded(runtime::Runtime& rt, const std::string& port, const FirewallDeps& deps) {
  // The port comes from OSTRA and becomes part of a firewall rule: anything but a plain port number
  // stays out of the firewall.
  if (!IsDecimalTcpPort(port)) {
    Log(deps, base::Sprintf("Agent port %q is not a decimal TCP port (1 to 65535); firewall left unchanged. Please "
                            "configure firewall manually.",
                            port));
    return;
  }
  base::Result<std::string> zone = GetDefaultZone(rt, deps);
  if (!zone) return;
  if (IsPortOpen(rt, port, *zone, deps)) return;
  if (!OpenPort(rt, port, *zone, deps)) return;
  // The second query proves that the rule was stored. An unreadable answer counts as open, so only
  // a reply read as "no" leads to the exit.
  if (!IsPortOpen(rt, port, *zone, deps)) {
    Log(deps, base::Sprintf("Port number %s is not updated into the firewall", port));
    Exit(deps, kFirewallExitStatus);
    return;
  }
  // A permanent rule takes effect in a running firewalld only after a reload; a stopped one reads
  // it when it starts.
  if (IsFirewallActive(rt)) ReloadFirewalld(rt, deps);
}

}  // namespace hubward
