// Checks of configuration records that come from outside the program, such as a file. The
// front end builds its records in memory and never needs them; a record read from a file is
// checked once, after Complete, before a service is made from it.
//
// Each error names the offending key as a path in the records' JSON form ("serverPort",
// "transport.tls.keyFile", "proxies[0].localPort"), then says what is wrong.
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <vector>

#include "common/error.h"
#include "tunnel/pkg/config/v1/client.h"
#include "tunnel/pkg/config/v1/proxy.h"

namespace trl::config {

// REQUIRES: c is completed.
common::Result<void> ValidateClientCommonConfig(const ClientCommonConfig& c);

// Key paths are relative to the proxy ("localPort"). REQUIRES: p is completed.
common::Result<void> ValidateProxyConfigurerForClient(const ProxyConfigurer& p);

// The common record, then every proxy (key paths under "proxies[i]"), and that no two proxies
// share a name. REQUIRES: every record is completed.
common::Result<void> ValidateAllClientConfig(const ClientCommonConfig& c,
                                             const std::vector<ProxyConfigurerPtr>& proxies);

}  // namespace trl::config
