// A private dbus-daemon of type "system" in a temporary directory, for C++ tests of the D-Bus
// layer that need no fake BlueZ. The constructor starts it and points DBUS_SYSTEM_BUS_ADDRESS
// at it; the destructor stops it. Its configuration is the fakes' own bus configuration
// (tests/fakes/private_bus.conf, named by RESTIVA_BUS_CONFIG), the one the Python tests use.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace restiva_test {

// Starts `argv` (the program searched in PATH) with its standard output on a pipe; the child
// gets `death_signal` if the test process dies. Returns the child's pid and the first line it
// prints (empty when it ends first).
inline std::pair<pid_t, std::string> spawn_reading_first_line(const std::vector<std::string>& argv,
                                                               int death_signal) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, death_signal);  // never outlives a crashed test
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  return {pid, line};
}

// The bus configuration with `socket` as the bus socket's path.
inline std::string bus_config(const std::string& socket) {
  std::ifstream in(RESTIVA_BUS_CONFIG);
  if (!in) throw std::runtime_error("cannot read " RESTIVA_BUS_CONFIG);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  static constexpr std::string_view kPlaceholder = "{socket}";
  for (std::size_t at = 0; (at = text.find(kPlaceholder, at)) != std::string::npos; at += socket.size()) {
    text.replace(at, kPlaceholder.size(), socket);
  }
  return text;
}

class PrivateBus {
 public:
  PrivateBus() {
    char dir_template[] = "/tmp/restiva-ble-bus-XXXXXX";
    if (!mkdtemp(dir_template)) throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    const std::string config = dir_ + "/system-bus.conf";
    std::ofstream(config) << bus_config(dir_ + "/system_bus_socket");
    std::string line;
    std::tie(pid_, line) = spawn_reading_first_line(
        {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"}, SIGTERM);
    if (line.empty()) throw std::runtime_error("dbus-daemon did not start");
    address_ = line;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }

  ~PrivateBus() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Stops the daemon (every connection drops).
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  const std::string& address() const { return address_; }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace restiva_test
