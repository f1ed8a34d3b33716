// devrelay: the development relay and edge on loopback (see devrelay.h).
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <iostream>

#include "tools/devrelay/devrelay.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(devrelay::kUsage, stdout);
      return 0;
    }
  }
  auto options = devrelay::ParseOptions(args);
  if (!options) {
    std::fprintf(stderr, "devrelay: %s\n%s", options.error().c_str(), devrelay::kUsage);
    return 2;
  }
  boost::asio::io_context io;
  auto relay = devrelay::DevRelay::Create(io, std::move(*options));
  if (!relay) {
    std::fprintf(stderr, "devrelay: %s\n", relay.error().c_str());
    return 1;
  }
  if (auto w = (*relay)->WriteInfoFile(); !w) {
    std::fprintf(stderr, "devrelay: %s\n", w.error().c_str());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) (*relay)->Stop();
  });
  (*relay)->Start();
  // The line that tests and scripts wait for: everything is listening once it is out.
  std::cout << (*relay)->Info().dump() << std::endl;
  io.run();
  return 0;
}
