// The "quic" transport of the tunnel client, in a library of its own (trl_client_quic) so that a
// program links QUIC (ngtcp2, GnuTLS) only when it offers that transport: the connector program
// speaks "wss" alone and keeps its idle memory without it. A program that offers "quic" calls
// EnableQuicTransport() at the start of main, before any connector opens.
#pragma once

namespace trl::client {

void EnableQuicTransport();

}  // namespace trl::client
