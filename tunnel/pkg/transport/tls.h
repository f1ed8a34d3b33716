// TLS client settings for the server connection: client certificate, trust store and the
// server name that is sent and verified.
#pragma once

#include <string>

#include "common/error.h"
#include "tunnel-lib/net/tls_stream.h"

namespace trl::transport {

// Loads the PEM key pair when both files are named; with a CA file, trusts its certificates
// (added to the system store when `useSystemCA`, alone otherwise); without one, trusts the
// system store. The name is always verified; TLS 1.2 and 1.3 are offered.
common::Result<trllib::net::TLSConfigPtr> newClientTLSConfig(const std::string& certPath,
                                                             const std::string& keyPath,
                                                             const std::string& caPath,
                                                             const std::string& serverName,
                                                             bool useSystemCA);

common::Result<trllib::net::TLSConfigPtr> NewClientTLSConfig(const std::string& certPath,
                                                             const std::string& keyPath,
                                                             const std::string& caPath,
                                                             const std::string& serverName);

common::Result<trllib::net::TLSConfigPtr> NewClientTLSConfigWithSystemCA(
    const std::string& certPath, const std::string& keyPath, const std::string& caPath,
    const std::string& serverName);

}  // namespace trl::transport
