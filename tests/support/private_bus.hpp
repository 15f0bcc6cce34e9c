// A private dbus-daemon of type "system" in a temporary directory, for C++ tests of the D-Bus
// layer that need no fake BlueZ. The constructor starts it and points DBUS_SYSTEM_BUS_ADDRESS
// at it; the destructor stops it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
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

class PrivateBus {
 public:
  PrivateBus() {
    char dir_template[] = "/tmp/restiva-ble-bus-XXXXXX";
    if (!mkdtemp(dir_template)) throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    const std::string config = dir_ + "/system-bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>system</type><listen>unix:path="
                          << dir_
                          << "/system_bus_socket</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                             "<allow send_destination=\"*\"/><allow send_type=\"method_call\"/>"
                             "<allow send_type=\"signal\"/><allow receive_sender=\"*\"/>"
                             "<allow receive_type=\"signal\"/><allow receive_type=\"method_call\"/>"
                             "</policy></busconfig>\n";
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
