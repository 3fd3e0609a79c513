// A private nginx instance as a real HTTP peer: its own prefix, configuration
// and logs in a temporary directory, one listener on a free loopback port,
// started in the foreground as a child of the test and stopped (by its
// process id) when the object goes away.
//
//   tarn_test::NginxPeer nginx("proxy_protocol",
//       "location / { return 200 \"$proxy_protocol_addr\\n\"; }");
//   ASSERT_TRUE(nginx.ok()) << nginx.error();
//   int fd = tarn_test::ConnectLoopback(nginx.port());
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tarn_test {

// Empty when an nginx binary can be run here; otherwise the reason not.
std::string NginxUnavailableReason();

class NginxPeer {
public:
    // listen_params follow "listen 127.0.0.1:<port>" (such as
    // "proxy_protocol"); server_body is the inside of the server block.
    NginxPeer(const std::string& listen_params, const std::string& server_body);
    // One server block per body, all on the one listener; the first is the
    // default server (name them with server_name).
    NginxPeer(const std::string& listen_params, const std::vector<std::string>& server_bodies);
    ~NginxPeer();
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    bool ok() const { return pid_ > 0; }
    uint16_t port() const { return port_; }  // host order
    // Why it did not start, with nginx's error log.
    const std::string& error() const { return error_; }
    std::string ErrorLog() const;

private:
    bool Start(const std::string& listen_params, const std::vector<std::string>& server_bodies);
    void Stop();

    std::string dir_;
    std::string error_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace tarn_test
