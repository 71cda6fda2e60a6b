// Real proxies on loopback in front of the sandbox: Debian's microsocks
// (SOCKS5) and tinyproxy (HTTP CONNECT), each a child process on a free
// port, ended with its owner.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sandbox_test {

// A port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();
// Waits up to 5 s for something to listen on 127.0.0.1:port; throws otherwise.
void wait_listening(int port);

class ChildProcess {
  public:
    // Throws when the program is missing (scripts/setup installs it) or cannot start.
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

  private:
    pid_t pid_ = 0;
};

// With a user name, only that user and password get through.
std::unique_ptr<ChildProcess> start_microsocks(int port, const std::string& user = "",
                                               const std::string& password = "");
// `basic_auth` "user password" asks for those credentials; its files go to `dir`.
std::unique_ptr<ChildProcess> start_tinyproxy(const std::filesystem::path& dir, int port,
                                              const std::string& basic_auth = "");

}  // namespace sandbox_test
