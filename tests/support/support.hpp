// Shared helpers for Morvane's tests: temporary folders, free ports, running coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes `content` to the file `name` in the folder and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();

// Reads a whole file; "" when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// Runs the awaitable to completion on a private io_context with `threads` threads; returns its value.
template <class T>
T run_sync(boost::asio::awaitable<T> a, int threads = 1);

// The result of running a command.
struct CommandResult {
  int status = -1;  // exit status, or -1 when it could not run
  std::string out;  // standard output and standard error together
};
// Runs a shell command and waits for it.
CommandResult run_command(const std::string& cmd);

// A child process started in `cwd` with extra environment entries ("KEY=VALUE"), its output captured
// to a file. The destructor kills it (SIGKILL) when it still runs.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
          const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int pid() const { return pid_; }
  // Sends a signal.
  void signal(int sig);
  // Waits up to `timeout` for the exit; returns the exit status, or -1 on time-out (128+n for a signal).
  int wait(std::chrono::milliseconds timeout);
  bool running();
  // Everything the process wrote so far.
  std::string output() const;
  // Waits until output() contains `text`; false on time-out or exit.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::filesystem::path log_;
};

// Waits until a TCP connect to 127.0.0.1:port succeeds; false on time-out.
bool wait_for_port(unsigned short port, std::chrono::milliseconds timeout);

template <class T>
T run_sync(boost::asio::awaitable<T> a, int threads) {
  boost::asio::io_context io(threads);
  auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace testsupport
