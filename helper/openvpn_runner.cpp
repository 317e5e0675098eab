#include "openvpn_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "common/format.hpp"
#include "log/log.hpp"
#include "openvpn_config.hpp"
#include "process.hpp"

namespace korvel::helper {

struct OpenVpnRunner::Shared {
  mutable std::mutex mu;
  uint64_t run = 0;
  OpenVpnStatus status;
};

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the configuration readable by its owner only; an existing file (or a link planted
// in its place) is replaced, never written through.
Status writeConfig(const std::string& path, std::string_view text) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return Fail(Error(std::error_code(errno, std::system_category())));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error(std::error_code(err, std::system_category())));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error(std::error_code(err, std::system_category())));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error(std::error_code(err, std::system_category())));
  }
  return Ok();
}

// One output line of run `run`: into the log buffer, and onto the state while the run is current.
void onLine(OpenVpnRunner::Shared& shared, LogBuffer& log, uint64_t run, std::string_view line) {
  std::lock_guard lock(shared.mu);
  if (shared.run != run) return;
  log.Append("[openvpn] " + std::string(line));
  auto& st = shared.status;
  if (line.find("Initialization Sequence Completed") != std::string_view::npos) {
    st = OpenVpnStatus{"connected", nowMs(), std::nullopt};
  } else if (line.find("AUTH_FAILED") != std::string_view::npos) {
    st = OpenVpnStatus{"error", std::nullopt, "auth"};
  } else if (line.find("Restart pause") != std::string_view::npos ||
             line.find("SIGUSR1[soft") != std::string_view::npos) {
    if (st.State != "error") st = OpenVpnStatus{"connecting", std::nullopt, std::nullopt};
  }
}

void onEnd(OpenVpnRunner::Shared& shared, uint64_t run) {
  std::lock_guard lock(shared.mu);
  if (shared.run != run) return;
  if (shared.status.State != "error") shared.status = OpenVpnStatus{"error", std::nullopt, "exit"};
}

}  // namespace

std::string StatusJson(const OpenVpnStatus& s) {
  boost::json::object obj;
  obj["state"] = s.State;
  obj["since"] = s.Since ? boost::json::value(*s.Since) : boost::json::value(nullptr);
  obj["message"] = s.Message ? boost::json::value(*s.Message) : boost::json::value(nullptr);
  return boost::json::serialize(obj);
}

OpenVpnRunner::OpenVpnRunner(OpenVpnSettings settings, std::shared_ptr<LogBuffer> log)
    : settings_(std::move(settings)), log_(std::move(log)), shared_(std::make_shared<Shared>()) {}

OpenVpnRunner::~OpenVpnRunner() = default;

std::string OpenVpnRunner::dir() const {
  if (settings_.HelperDir.empty()) return {};
  return settings_.HelperDir + "/" + settings_.DirName;
}

bool OpenVpnRunner::Available() const {
  std::string d = dir();
  if (d.empty()) return false;
  struct stat st {};
  return ::stat((d + "/" + settings_.Program).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

OpenVpnStatus OpenVpnRunner::Status() const {
  std::lock_guard lock(shared_->mu);
  return shared_->status;
}

std::string OpenVpnRunner::Start(std::string_view config) {
  if (auto s = CheckOpenVpnConfig(config); !s) {
    log::Warnln("[OpenVPN] configuration refused: %s", s.error().Text());
    return s.error().Text();
  }
  std::lock_guard lock(runnerMu_);
  stopLocked();
  std::string d = dir();
  if (d.empty()) return "no helper dir";
  if (!Available()) return settings_.Program + " missing";
  std::string configPath = d + "/" + settings_.ConfigName;
  if (auto w = writeConfig(configPath, config); !w) return "write config: " + w.error().Text();

  uint64_t run;
  {
    std::lock_guard s(shared_->mu);
    run = ++shared_->run;
    shared_->status = OpenVpnStatus{"connecting", std::nullopt, std::nullopt};
  }
  SpawnOptions o;
  o.path = d + "/" + settings_.Program;
  o.argv = {o.path, "--config", configPath, "--script-security", "1", "--verb", "3"};
  o.env = CurrentEnvironment();
  o.cwd = d;
  o.out = Stream::kPipe;
  o.err = Stream::kNull;
  // When nothing runs the state says so (not "connecting" forever), and the key material in
  // the configuration does not stay on disk.
  auto failed = [&](const Error& e) {
    std::string text = e.Text();
    log::Errorln("[OpenVPN] start: %s", text);
    ::unlink(configPath.c_str());
    std::lock_guard s(shared_->mu);
    if (shared_->run == run) shared_->status = OpenVpnStatus{"error", std::nullopt, "exit"};
    return text;
  };
  auto child = Spawn(o);
  if (!child) return failed(child.error());
  int fd = child->pipe_fd;
  auto reader = RunDetached("openvpn output", [fd, run, shared = shared_, log = log_] {
    // The run ends in the state however the reading ends.
    struct End {
      int fd;
      OpenVpnRunner::Shared& shared;
      uint64_t run;
      ~End() {
        ::close(fd);
        onEnd(shared, run);
      }
    } end{fd, *shared, run};
    ReadLines(fd, [&](std::string_view line) { onLine(*shared, *log, run, line); });
  });
  if (!reader) {
    ::close(fd);
    KillAndWait(child->pid, std::chrono::milliseconds(0));
    return failed(reader.error());
  }
  child_ = child->pid;
  log::Infoln("[OpenVPN] client started, pid %d", child_);
  return "";
}

void OpenVpnRunner::OnLine(uint64_t run, std::string_view line) {
  onLine(*shared_, *log_, run, line);
}

void OpenVpnRunner::OnEnd(uint64_t run) { onEnd(*shared_, run); }

void OpenVpnRunner::Stop() {
  std::lock_guard lock(runnerMu_);
  stopLocked();
}

void OpenVpnRunner::stopLocked() {
  {
    std::lock_guard s(shared_->mu);
    ++shared_->run;
    shared_->status = OpenVpnStatus{};
  }
  if (child_ > 0) {
    // The client gets a moment to take down its routes before it is killed.
    KillAndWait(child_, std::chrono::seconds(5));
    log::Infoln("[OpenVPN] client pid %d stopped", child_);
    child_ = -1;
  }
  std::string d = dir();
  if (!d.empty()) ::unlink((d + "/" + settings_.ConfigName).c_str());
}

}  // namespace korvel::helper
