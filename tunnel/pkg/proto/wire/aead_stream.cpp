#include "tunnel/pkg/proto/wire/aead_stream.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <cstring>
#include <memory>

#include "tunnel-lib/io/errors.h"
#include "tunnel-lib/io/op.h"
#include "tunnel-lib/io/wrapper.h"

namespace trl::wire {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::size_t kMaxNonceSize = 24;
// Records per write to the wrapped stream, and what the read buffer holds at most.
constexpr std::size_t kBatchRecords = 4;
constexpr std::size_t kMaxRecordSize = kRecordHeaderSize + kMaxRecordCiphertext;
constexpr std::size_t kMaxWriteBuffer = kMaxNonceSize + kBatchRecords * kMaxRecordSize;
constexpr std::size_t kMaxReadBuffer = kBatchRecords * kMaxRecordSize;
constexpr std::size_t kMinBuffer = 4096;

// ---- error codes ----

enum class Errc { kAuthentication = 1, kCounterExhausted, kFrameCountLimit };

// The fixed failures.
class AEADCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "trl.wire.aead"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kAuthentication:
        return kErrAEADAuthentication;
      case Errc::kCounterExhausted:
        return kErrAEADCounterExhausted;
      case Errc::kFrameCountLimit:
        return fmt::format("aead stream frame count limit {} exceeded", kAESGCMRecordLimit);
    }
    return "aead stream failure";
  }
};

// The length failures carry the announced length in the code's value, so that a peer cannot
// make the process keep texts: a short length as length + 1 (never 0, which means success), a
// long one as its 32 bits (always above the limit, so never 0 either).
class ShortLengthCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "trl.wire.aead.short"; }
  std::string message(int ev) const override {
    return fmt::format("aead stream ciphertext length {} is smaller than overhead {}", ev - 1,
                       kAEADTagSize);
  }
};

class LongLengthCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "trl.wire.aead.long"; }
  std::string message(int ev) const override {
    return fmt::format("aead stream ciphertext length {} exceeds limit {}",
                       static_cast<std::uint32_t>(ev), kMaxRecordCiphertext);
  }
};

// Never destroyed: codes may outlive static teardown.
const boost::system::error_category& Fixed() {
  static auto* c = new AEADCategory;
  return *c;
}

error_code MakeError(Errc e) { return {static_cast<int>(e), Fixed()}; }

error_code LengthError(std::uint32_t length) {
  static auto* short_c = new ShortLengthCategory;
  static auto* long_c = new LongLengthCategory;
  if (length < kAEADTagSize) return {static_cast<int>(length) + 1, *short_c};
  return {static_cast<int>(length), *long_c};
}

std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// ---- one direction's cipher ----

// Seals or opens the records of one direction: the key (in a reused EVP context for
// AES-256-GCM), the running record nonce, the additional data and the record count.
class RecordCipher {
 public:
  RecordCipher() = default;
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;
  ~RecordCipher() {
    EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  bool Init(Algorithm a, const Key& key, bool seal, std::uint64_t records) {
    algorithm_ = a;
    nonce_size_ = StreamNonceSize(a);
    records_ = records;
    if (a == Algorithm::kXChaCha20Poly1305) {
      key_ = key;
      return SodiumReady();
    }
    limit_ = kAESGCMRecordLimit;
    ctx_ = EVP_CIPHER_CTX_new();
    return ctx_ != nullptr && EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(),
                                                nullptr, seal ? 1 : 0) == 1;
  }

  std::size_t nonce_size() const { return nonce_size_; }

  // The stream nonce: the first record nonce and the start of every record's additional data.
  void Start(const std::uint8_t* stream_nonce) {
    std::memcpy(nonce_.data(), stream_nonce, nonce_size_);
    std::memcpy(aad_.data(), stream_nonce, nonce_size_);
  }

  // Whether another record may be sealed or opened.
  error_code Check() const {
    if (limit_ != 0 && records_ >= limit_) return MakeError(Errc::kFrameCountLimit);
    if (exhausted_) return MakeError(Errc::kCounterExhausted);
    return {};
  }

  // Seals the `n` plain bytes of `pieces` into `out` (n + tag bytes) under the record's 4
  // length bytes. REQUIRES: Check() passed.
  bool Seal(const asio::const_buffer* pieces, std::size_t count, std::size_t n,
            const std::uint8_t* length, std::uint8_t* out) {
    std::memcpy(aad_.data() + nonce_size_, length, kRecordHeaderSize);
    const std::size_t aad_len = nonce_size_ + kRecordHeaderSize;
    bool ok;
    if (algorithm_ == Algorithm::kXChaCha20Poly1305) {
      const auto* m = static_cast<const std::uint8_t*>(pieces[0].data());
      if (count > 1) {
        // libsodium seals contiguous text: gather it where the ciphertext goes, seal in place.
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
          std::memcpy(out + at, pieces[i].data(), pieces[i].size());
          at += pieces[i].size();
        }
        m = out;
      }
      unsigned long long clen = 0;
      ok = crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, m, n, aad_.data(), aad_len,
                                                      nullptr, nonce_.data(), key_.data()) == 0;
    } else {
      int len = 0;
      std::size_t at = 0;
      ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data()) == 1 &&
           EVP_EncryptUpdate(ctx_, nullptr, &len, aad_.data(), static_cast<int>(aad_len)) == 1;
      for (std::size_t i = 0; ok && i < count; ++i) {
        ok = EVP_EncryptUpdate(ctx_, out + at, &len,
                               static_cast<const std::uint8_t*>(pieces[i].data()),
                               static_cast<int>(pieces[i].size())) == 1;
        at += static_cast<std::size_t>(len);
      }
      ok = ok && EVP_EncryptFinal_ex(ctx_, out + at, &len) == 1 &&
           at + static_cast<std::size_t>(len) == n &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAEADTagSize, out + n) == 1;
    }
    if (ok) Advance();
    return ok;
  }

  // Opens `ct` (ct_len bytes with the tag) into `out` (may be `ct`). False when the tag does
  // not verify. REQUIRES: Check() passed, ct_len >= tag.
  bool Open(const std::uint8_t* length, std::uint8_t* ct, std::size_t ct_len, std::uint8_t* out) {
    std::memcpy(aad_.data() + nonce_size_, length, kRecordHeaderSize);
    const std::size_t aad_len = nonce_size_ + kRecordHeaderSize;
    const std::size_t n = ct_len - kAEADTagSize;
    bool ok;
    if (algorithm_ == Algorithm::kXChaCha20Poly1305) {
      unsigned long long mlen = 0;
      ok = crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, ct, ct_len, aad_.data(),
                                                      aad_len, nonce_.data(), key_.data()) == 0;
    } else {
      int len = 0, fin = 0;
      ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data()) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAEADTagSize, ct + n) == 1 &&
           EVP_DecryptUpdate(ctx_, nullptr, &len, aad_.data(), static_cast<int>(aad_len)) == 1 &&
           EVP_DecryptUpdate(ctx_, out, &len, ct, static_cast<int>(n)) == 1 &&
           EVP_DecryptFinal_ex(ctx_, out + len, &fin) == 1;
    }
    if (ok) Advance();
    return ok;
  }

 private:
  void Advance() {
    ++records_;
    for (std::size_t i = nonce_size_; i-- > 0;) {
      if (++nonce_[i] != 0) return;
    }
    exhausted_ = true;  // wrapped around: the next nonce was used first
  }

  Algorithm algorithm_ = Algorithm::kAES256GCM;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Key key_{};
  std::size_t nonce_size_ = 0;
  std::array<std::uint8_t, kMaxNonceSize> nonce_{};
  std::array<std::uint8_t, kMaxNonceSize + kRecordHeaderSize> aad_{};
  std::uint64_t records_ = 0;
  std::uint64_t limit_ = 0;
  bool exhausted_ = false;
};

// ---- the stream ----

class AEADStream final : public trllib::io::Wrapper,
                         public std::enable_shared_from_this<AEADStream> {
 public:
  explicit AEADStream(common::StreamPtr next) : Wrapper(std::move(next)) {}

  common::Result<void> Init(Algorithm a, const Key& send_key, const Key& recv_key,
                            const AEADStreamTestHooks& hooks) {
    if (!send_.Init(a, send_key, true, hooks.sentRecords) ||
        !recv_.Init(a, recv_key, false, hooks.receivedRecords)) {
      return common::Error("aead stream cipher setup failed");
    }
    const std::size_t nsize = send_.nonce_size();
    if (!hooks.sendNonce.empty()) {
      if (hooks.sendNonce.size() != nsize) return common::Error("invalid aead stream nonce size");
      std::memcpy(send_nonce_.data(), hooks.sendNonce.data(), nsize);
    } else if (RAND_bytes(send_nonce_.data(), static_cast<int>(nsize)) != 1) {
      return common::Error("random source failure");
    }
    send_.Start(send_nonce_.data());
    return {};
  }

  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override;
  void AsyncWriteSome(common::ConstBuffers bufs, IoHandler h) override;

 private:
  // Moves plain text into `b`: what an opened record still holds, then every complete record
  // that follows. A failure is recorded in fatal_ (bytes already moved are still delivered).
  std::size_t Drain(asio::mutable_buffer b);
  void Fail(error_code ec) {
    if (!fatal_) fatal_ = ec;
  }
  // Room for the rest of the incomplete nonce or record at the end of the read buffer.
  void PrepareRead();
  void ReadMore(asio::mutable_buffer b, IoHandler h);
  // What the end of the wrapped stream means here.
  error_code Ended() const {
    return rend_ > rpos_ ? trllib::io::MakeErrorCode(trllib::io::Errc::kUnexpectedEOF)
                         : error_code(asio::error::eof);
  }
  // Seals up to a batch of records of `bufs` into wbuf_; returns the plain bytes taken and
  // sets `out` to the bytes to write.
  std::size_t SealBatch(const common::ConstBuffers& bufs, std::size_t& out);
  // Writes wbuf_[at, end) and completes `h` with `taken` plain bytes.
  void WriteStaged(std::size_t at, std::size_t end, std::size_t taken, IoHandler h);

  error_code fatal_;  // both directions

  // Writing side.
  RecordCipher send_;
  std::array<std::uint8_t, kMaxNonceSize> send_nonce_{};
  bool nonce_sent_ = false;
  std::vector<std::uint8_t> wbuf_;
  error_code werr_;

  // Reading side: wrapped-stream bytes at [rpos_, rend_) of rbuf_, the plain text of an opened
  // record not yet taken at [pt_pos_, pt_pos_ + pt_len_).
  RecordCipher recv_;
  bool have_nonce_ = false;
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::size_t pt_pos_ = 0;
  std::size_t pt_len_ = 0;
  std::size_t need_ = 0;  // bytes of the incomplete unit at rpos_, once known
  bool filled_ = false;   // the last read filled the buffer: the peer is sending in bulk
  error_code rerr_;
};

std::size_t AEADStream::Drain(asio::mutable_buffer b) {
  auto* out = static_cast<std::uint8_t*>(b.data());
  const std::size_t room = b.size();
  std::size_t n = 0;
  for (;;) {
    if (pt_len_ > 0) {
      const std::size_t k = std::min(room - n, pt_len_);
      std::memcpy(out + n, rbuf_.data() + pt_pos_, k);
      n += k;
      pt_pos_ += k;
      pt_len_ -= k;
      if (n == room) return n;
    }
    if (fatal_) return n;
    std::size_t avail = rend_ - rpos_;
    if (!have_nonce_) {
      const std::size_t nsize = recv_.nonce_size();
      if (avail < nsize) {
        need_ = nsize + kRecordHeaderSize;
        return n;
      }
      recv_.Start(rbuf_.data() + rpos_);
      have_nonce_ = true;
      rpos_ += nsize;
      avail -= nsize;
    }
    if (avail < kRecordHeaderSize) {
      need_ = kRecordHeaderSize;
      return n;
    }
    std::uint8_t* record = rbuf_.data() + rpos_;
    const std::uint32_t len = Load32(record);
    if (len < kAEADTagSize || len > kMaxRecordCiphertext) {
      Fail(LengthError(len));
      return n;
    }
    need_ = kRecordHeaderSize + len;
    if (avail < need_) return n;
    if (auto ec = recv_.Check()) {
      Fail(ec);
      return n;
    }
    std::uint8_t* ct = record + kRecordHeaderSize;
    const std::size_t plain = len - kAEADTagSize;
    if (room - n >= plain) {
      // Straight into the caller's buffer.
      if (!recv_.Open(record, ct, len, out + n)) {
        Fail(MakeError(Errc::kAuthentication));
        return n;
      }
      n += plain;
    } else if (n > 0) {
      return n;  // the next read opens it
    } else {
      if (!recv_.Open(record, ct, len, ct)) {
        Fail(MakeError(Errc::kAuthentication));
        return n;
      }
      pt_pos_ = rpos_ + kRecordHeaderSize;
      pt_len_ = plain;
    }
    rpos_ += need_;
    need_ = 0;
    if (rpos_ == rend_ && pt_len_ == 0) rpos_ = rend_ = 0;
  }
}

void AEADStream::PrepareRead() {
  // Called with no plain text pending, so only [rpos_, rend_) must be kept.
  const std::size_t pending = rend_ - rpos_;
  const std::size_t unit = std::max(need_, pending + 1);
  std::size_t cap = std::max(rbuf_.size(), std::max(unit, kMinBuffer));
  if (filled_ && cap < kMaxReadBuffer)
    cap = std::min(kMaxReadBuffer, std::max(cap, 2 * rbuf_.size()));
  filled_ = false;
  if (rpos_ > 0 && (cap != rbuf_.size() || rpos_ + unit > rbuf_.size() || rend_ == rbuf_.size())) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, pending);
    rpos_ = 0;
    rend_ = pending;
  }
  if (cap != rbuf_.size()) rbuf_.resize(cap);
}

void AEADStream::AsyncReadSome(asio::mutable_buffer b, IoHandler h) {
  if (fatal_) return trllib::io::PostResult(get_executor(), std::move(h), fatal_, 0);
  if (b.size() == 0) return trllib::io::PostResult(get_executor(), std::move(h), {}, 0);
  if (const std::size_t n = Drain(b); n > 0) {
    return trllib::io::PostResult(get_executor(), std::move(h), {}, n);
  }
  if (fatal_) return trllib::io::PostResult(get_executor(), std::move(h), fatal_, 0);
  if (rerr_) return trllib::io::PostResult(get_executor(), std::move(h), rerr_, 0);
  ReadMore(b, std::move(h));
}

void AEADStream::ReadMore(asio::mutable_buffer b, IoHandler h) {
  PrepareRead();
  const asio::mutable_buffer space(rbuf_.data() + rend_, rbuf_.size() - rend_);
  next_->AsyncReadSome(space,
                       IoHandler(trllib::io::Continue(
                           std::move(h), [self = shared_from_this(), b, room = space.size()](
                                             IoHandler h, error_code ec, std::size_t got) {
                             self->rend_ += got;
                             self->filled_ = got == room;
                             const std::size_t n = got > 0 ? self->Drain(b) : 0;
                             if (ec && ec != asio::error::operation_aborted && !self->rerr_) {
                               self->rerr_ = ec == asio::error::eof ? self->Ended() : ec;
                             }
                             if (n > 0) return std::move(h)(error_code{}, n);
                             if (self->fatal_) return std::move(h)(self->fatal_, std::size_t{0});
                             // A cancelled read loses nothing: what arrived stays in the buffer.
                             if (ec == asio::error::operation_aborted)
                               return std::move(h)(ec, std::size_t{0});
                             if (self->rerr_) return std::move(h)(self->rerr_, std::size_t{0});
                             self->ReadMore(b, std::move(h));
                           })));
}

std::size_t AEADStream::SealBatch(const common::ConstBuffers& bufs, std::size_t& out) {
  const std::size_t total = bufs.size();
  const std::size_t records =
      std::min(kBatchRecords, (total + kMaxRecordPlaintext - 1) / kMaxRecordPlaintext);
  const std::size_t nsize = nonce_sent_ ? 0 : send_.nonce_size();
  const std::size_t need = nsize + records * (kRecordHeaderSize + kAEADTagSize) +
                           std::min(total, records * kMaxRecordPlaintext);
  if (wbuf_.size() < need) {
    wbuf_.resize(std::max(need, std::min(kMaxWriteBuffer, std::max(kMinBuffer, 2 * wbuf_.size()))));
  }
  out = 0;
  if (!nonce_sent_) {
    std::memcpy(wbuf_.data(), send_nonce_.data(), nsize);
    out = nsize;
  }
  // A cursor over the caller's buffers.
  const asio::const_buffer* it = bufs.begin();
  std::size_t offset = 0;
  std::size_t taken = 0;
  for (std::size_t r = 0; r < records; ++r) {
    if (auto ec = send_.Check()) {
      Fail(ec);
      break;
    }
    const std::size_t n = std::min(kMaxRecordPlaintext, total - taken);
    std::array<asio::const_buffer, common::ConstBuffers::kMaxBuffers> pieces;
    std::size_t count = 0;
    for (std::size_t want = n; want > 0;) {
      const std::size_t k = std::min(want, it->size() - offset);
      pieces[count++] =
          asio::const_buffer(static_cast<const std::uint8_t*>(it->data()) + offset, k);
      want -= k;
      offset += k;
      if (offset == it->size()) {
        ++it;
        offset = 0;
      }
    }
    std::uint8_t* record = wbuf_.data() + out;
    Store32(record, static_cast<std::uint32_t>(n + kAEADTagSize));
    if (!send_.Seal(pieces.data(), count, n, record, record + kRecordHeaderSize)) {
      Fail(trllib::io::MakeErrorCode(trllib::io::Errc::kCipher));
      break;
    }
    out += kRecordHeaderSize + n + kAEADTagSize;
    taken += n;
  }
  if (taken > 0) nonce_sent_ = true;
  return taken;
}

void AEADStream::AsyncWriteSome(common::ConstBuffers bufs, IoHandler h) {
  if (fatal_) return trllib::io::PostResult(get_executor(), std::move(h), fatal_, 0);
  if (werr_) return trllib::io::PostResult(get_executor(), std::move(h), werr_, 0);
  if (bufs.size() == 0) return trllib::io::PostResult(get_executor(), std::move(h), {}, 0);
  std::size_t out = 0;
  const std::size_t taken = SealBatch(bufs, out);
  if (taken == 0) return trllib::io::PostResult(get_executor(), std::move(h), fatal_, 0);
  WriteStaged(0, out, taken, std::move(h));
}

void AEADStream::WriteStaged(std::size_t at, std::size_t end, std::size_t taken, IoHandler h) {
  // Not asio::async_write: it would hand the wrapped stream 64 KiB at a time, splitting every
  // full record in two writes.
  next_->AsyncWriteSome(
      common::ConstBuffers(asio::const_buffer(wbuf_.data() + at, end - at)),
      IoHandler(trllib::io::Continue(std::move(h), [self = shared_from_this(), at, end, taken](
                                                       IoHandler h, error_code ec, std::size_t n) {
        if (!ec && n == 0) ec = asio::error::no_buffer_space;
        // Sealed records may be partly on the wire: the stream cannot go on.
        if (ec) {
          if (!self->werr_) self->werr_ = ec;
          return std::move(h)(ec, std::size_t{0});
        }
        if (at + n < end) return self->WriteStaged(at + n, end, taken, std::move(h));
        std::move(h)(error_code{}, taken);
      })));
}

}  // namespace

std::size_t StreamNonceSize(Algorithm a) {
  return a == Algorithm::kAES256GCM ? 12 : crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
}

common::Result<common::StreamPtr> NewAEADStream(common::StreamPtr stream, Algorithm algorithm,
                                                const Key& send_key, const Key& recv_key,
                                                const AEADStreamTestHooks& hooks) {
  auto s = std::make_shared<AEADStream>(std::move(stream));
  if (auto r = s->Init(algorithm, send_key, recv_key, hooks); !r) return r.error();
  return common::StreamPtr(std::move(s));
}

common::Result<common::StreamPtr> NewControlStream(common::StreamPtr stream,
                                                   const CryptoContext& context,
                                                   std::string_view auth_key, Role role) {
  auto keys = DeriveControlKeys(auth_key, context.transcriptHash, context.algorithm);
  if (!keys) return keys.error();
  const bool client = role == Role::kClient;
  auto s = NewAEADStream(std::move(stream), context.algorithm,
                         client ? keys->clientToServer : keys->serverToClient,
                         client ? keys->serverToClient : keys->clientToServer);
  OPENSSL_cleanse(&*keys, sizeof *keys);
  return s;
}

}  // namespace trl::wire
