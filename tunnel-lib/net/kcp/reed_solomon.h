// Reed-Solomon erasure code over GF(2^8) (polynomial 0x11d, generator 2), systematic, with the
// encoding matrix V * inv(top of V) of a Vandermonde matrix V[r][c] = r^c. With k data and m
// parity shards of equal length, any k of the k+m shards give back the data shards. This is the
// code the KCP forward error correction puts on the wire, so the parity bytes are fixed by it.
//
// The shard bytes are multiplied through split-nibble tables (two 16-entry lookups per byte),
// with a 32-bytes-at-a-time kernel where the CPU has AVX2 and a table-per-coefficient loop
// elsewhere. Nothing is allocated per call.
//
// A ReedSolomon is not thread-safe: Reconstruct works in scratch space of the object. Encode
// only reads the object, so several threads may encode with one object while nobody
// reconstructs with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tunnel-lib/net/kcp/internal/code_shards.h"

namespace trllib::net::kcp {

// Arithmetic in GF(2^8) modulo x^8+x^4+x^3+x^2+1.
namespace gf {
std::uint8_t Mul(std::uint8_t a, std::uint8_t b);
// REQUIRES: a != 0.
std::uint8_t Inv(std::uint8_t a);
// a^n, with 0^0 = 1.
std::uint8_t Exp(std::uint8_t a, unsigned n);
}  // namespace gf

class ReedSolomon {
 public:
  static constexpr int kMaxShards = 256;

  // REQUIRES: data_shards >= 1, parity_shards >= 1, data_shards + parity_shards <= kMaxShards.
  ReedSolomon(int data_shards, int parity_shards);
  ReedSolomon(const ReedSolomon&) = delete;
  ReedSolomon& operator=(const ReedSolomon&) = delete;

  int DataShards() const { return k_; }
  int ParityShards() const { return m_; }
  int TotalShards() const { return k_ + m_; }

  // Row `parity` (0-based) of the parity part of the encoding matrix: parity shard p is the sum
  // over j of Coefficient(p, j) * data shard j.
  std::uint8_t Coefficient(int parity, int data) const { return rows_[parity * k_ + data]; }

  // Computes every parity shard from the data shards, each `len` bytes.
  // REQUIRES: data.size() == DataShards(), parity.size() == ParityShards(); no parity buffer
  // overlaps a data buffer.
  void Encode(std::span<const std::uint8_t* const> data, std::span<std::uint8_t* const> parity,
              std::size_t len) const;

  // Rebuilds the data shards that are not `present` from any DataShards() present shards (data
  // or parity), writing them to their buffers in `shards`; present shards are only read, and
  // missing parity shards are left alone. Returns false, changing nothing, when fewer than
  // DataShards() shards are present.
  // REQUIRES: shards.size() == present.size() == TotalShards(); every present shard and every
  // missing data shard points to `len` bytes.
  bool ReconstructData(std::span<std::uint8_t* const> shards, std::span<const bool> present,
                       std::size_t len);

 private:
  using NibbleTable = internal::NibbleTable;

  int k_;
  int m_;
  std::vector<std::uint8_t> rows_;       // m x k parity rows of the encoding matrix
  std::vector<NibbleTable> row_tables_;  // their tables, same order
  // Reconstruct's scratch: the small system of the lost shards, its inverse, the decode rows
  // and their tables.
  std::vector<std::uint8_t> sub_;           // up to min(k, m) squared
  std::vector<std::uint8_t> inv_;           // same
  std::vector<std::uint8_t> decode_rows_;   // up to k x k (one row per missing data shard)
  std::vector<NibbleTable> decode_tables_;  // same
  std::vector<const std::uint8_t*> inputs_;
  std::vector<std::uint8_t*> outputs_;
};

}  // namespace trllib::net::kcp
