// The main of the module's tests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "nss_test_support.h"

namespace {

// "--lookup LINE NAME PROTO": a process of its own, whose module has
// probed nothing yet, looks NAME up once with LINE as the services line of
// nsswitch.conf, PROTO "-" for none, through getservbyname_r and through
// getaddrinfo (tcp unless PROTO is udp), and prints
// "<port> <protocol> <getaddrinfo's port>", 0 and "-" for nothing found.
int lookup_once(const char *line, const char *name, const char *proto_arg) {
  if (__nss_configure_lookup("services", line) != 0) return 1;
  const char *proto = std::strcmp(proto_arg, "-") == 0 ? nullptr : proto_arg;
  servent s;
  servent *result = nullptr;
  std::array<char, 4096> buf;
  getservbyname_r(name, proto, &s, buf.data(), buf.size(), &result);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = proto != nullptr && std::strcmp(proto, "udp") == 0 ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo *ai = nullptr;
  int gai_port = 0;
  if (getaddrinfo(nullptr, name, &hints, &ai) == 0) {
    gai_port = ntohs(reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_port);
    freeaddrinfo(ai);
  }
  std::printf("%d %s %d\n", result != nullptr ? ntohs(static_cast<std::uint16_t>(s.s_port)) : 0,
              result != nullptr ? s.s_proto : "-", gai_port);
  return 0;
}

}  // namespace

// glibc finds the module through LD_LIBRARY_PATH, which the dynamic loader
// reads once at start: run again with the module's directory on it.
int main(int argc, char **argv) {
  portdex::test::set_self_path(argv[0]);
  const std::string dir = std::filesystem::path(PORTDEX_NSS_MODULE).parent_path();
  const char *path = std::getenv("LD_LIBRARY_PATH");
  const std::string current = path != nullptr ? path : "";
  if (current != dir && !current.starts_with(dir + ":")) {
    const std::string wanted = current.empty() ? dir : dir + ":" + current;
    setenv("LD_LIBRARY_PATH", wanted.c_str(), 1);
    execv(portdex::test::self_path(), argv);
    std::perror(portdex::test::self_path());
    return 1;
  }
  if (argc == 5 && std::strcmp(argv[1], "--lookup") == 0)
    return lookup_once(argv[2], argv[3], argv[4]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
