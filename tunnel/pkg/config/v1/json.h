// The configuration records in their JSON form: one object whose members are the common
// configuration's keys ("serverAddr", "auth", "transport", ...) plus "proxies", a list of proxy
// objects with their own keys ("name", "type", "localPort", "customDomains", ...).
//
// A key missing or null leaves its field empty (unset for optional values, absent for lists and
// maps); an empty list or object present in the text stays present and empty. Keys the model
// does not know are ignored. Every error names the key it is about, as a path from the top
// ("transport.tls.enable", "proxies[1].localPort").
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "tunnel/pkg/config/v1/client.h"
#include "tunnel/pkg/config/v1/proxy.h"

namespace trl::config {

struct ClientConfig {
  ClientCommonConfig Common;
  std::vector<ProxyConfigurerPtr> Proxies;
};

// The records exactly as the text gives them, without defaults. Fails on text that is not JSON,
// a value of the wrong type, and a proxy whose "type" is missing or names a kind of proxy this
// client does not build (only "http" is).
common::Result<ClientConfig> DecodeClientConfig(std::string_view text);

// DecodeClientConfig, then Complete on every record, then ValidateAllClientConfig: the records
// ready for NewService.
common::Result<ClientConfig> LoadClientConfig(std::string_view text);

}  // namespace trl::config
