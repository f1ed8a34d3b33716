/*
 * Encrypts what is written to a stream and decrypts what is read from it, and does the same for
 * single strings. Both forms derive the key with DeriveKey, set up a cipher with NewCipher and
 * push bytes through Apply. In a stream the writing cipher exists from the start, while the
 * reading cipher can only be made once the peer's vector has arrived, so the first read and the
 * first write each take an extra step. Each direction keeps its own cipher and error, and pending
 * operations hold a shared reference to the stream.
 */
#include "tunnel-lib/crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <memory>

#include "common/build_config.h"
#include "tunnel-lib/io/errors.h"
#include "tunnel-lib/io/op.h"
#include "tunnel-lib/io/wrapper.h"
#include "tunnel-lib/pool/buf.h"

namespace trllib::crypto {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Takes the oldest entry off OpenSSL's error queue and appends its text to `what`; with an empty
// queue `what` stands alone.
std::string OpenSslError(const char* what) {
  char buf[256];
  const unsigned long e = ERR_get_error();
  if (e == 0) return what;
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// A CFB128 cipher state for one direction.
common::Result<CipherCtx> NewCipher(const Key& key, const std::uint8_t* iv, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, key.data(), iv,
                                encrypt ? 1 : 0) != 1) {
    return common::Error(OpenSslError("cipher setup"));
  }
  return ctx;
}

// The context carries the key stream position from call to call, so 5 bytes and then 11 give the
// same result as 16 at once. `out` may equal `in`. After a false return, part of the output may be
// written and the context must not be used further.
bool Apply(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  // CFB is a stream mode: output length equals input length, nothing is held back.
  while (n > 0) {
    // EVP_CipherUpdate takes an int length, so 2.5 GiB goes through as 1, 1 and 0.5 GiB.
    const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out, &outl, in, chunk) != 1 || outl != chunk) return false;
    out += chunk;
    in += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
  return true;
}

common::Result<std::array<std::uint8_t, kIVSize>> RandomIV() {
  std::array<std::uint8_t, kIVSize> iv;
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return common::Error(OpenSslError("random source"));
  }
  return iv;
}

// Cipher text per write is staged in one pooled buffer, taken once per stream.
constexpr std::size_t kStageSize = 16 * 1024;

// Must be owned by a shared_ptr, since the operations call shared_from_this(). Only one write may
// be pending at a time: a second would overwrite the stage while the first is still sending it.
class CryptoStream final : public io::Wrapper, public std::enable_shared_from_this<CryptoStream> {
 public:
  // `enc` must already be set up with this same key and vector, because `iv` is what the peer will
  // decrypt with.
  CryptoStream(common::StreamPtr next, const Key& key, std::array<std::uint8_t, kIVSize> iv,
               CipherCtx enc)
      : Wrapper(std::move(next)), key_(key), w_iv_(iv), enc_(std::move(enc)) {}
  ~CryptoStream() override {
    // Pending operations keep the stream alive, so the stage cannot go back to the pool while a
    // write still uses it.
    if (!stage_.empty()) pool::PutBuf(stage_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWriteSome(common::ConstBuffers buffers, IoHandler handler) override;

 private:
  // Reads the rest of the peer's vector, then the data.
  void ReadVector(asio::mutable_buffer b, IoHandler h);
  void ReadData(asio::mutable_buffer b, IoHandler h);
  // `from_initiation` is true when called straight from AsyncWriteSome; results known at once are
  // then posted, so the caller's handler does not run inside its own call.
  void WriteData(common::ConstBuffers bufs, IoHandler h, bool from_initiation);

  // Kept after construction because the reading cipher is built later.
  Key key_;
  // Writing side.
  const std::array<std::uint8_t, kIVSize> w_iv_;
  bool w_iv_sent_ = false;
  CipherCtx enc_;
  pool::Buf stage_;
  error_code werr_;
  // Reading side.
  std::array<std::uint8_t, kIVSize> r_iv_{};
  // Bytes of the peer's vector received so far, 0 to kIVSize.
  std::size_t r_iv_have_ = 0;
  // Null until the whole vector is in, which is how AsyncReadSome tells the two phases apart.
  CipherCtx dec_;
  error_code rerr_;
};

void CryptoStream::AsyncReadSome(asio::mutable_buffer b, IoHandler h) {
  if (rerr_) return io::PostResult(get_executor(), std::move(h), rerr_, 0);
  if (b.size() == 0) return io::PostResult(get_executor(), std::move(h), {}, 0);
  if (!dec_) return ReadVector(b, std::move(h));
  ReadData(b, std::move(h));
}

// If 5 bytes arrive before a cancellation, the next read asks for the remaining 11 at offset 5.
void CryptoStream::ReadVector(asio::mutable_buffer b, IoHandler h) {
  // What arrived of the vector is kept if the read is cancelled midway.
  asio::async_read(*next_, asio::buffer(r_iv_.data() + r_iv_have_, kIVSize - r_iv_have_),
                   io::Continue(std::move(h), [self = shared_from_this(), b](
                                                  IoHandler h, error_code ec, std::size_t n) {
                     self->r_iv_have_ += n;
                     if (!ec && !self->dec_) {
                       auto dec = NewCipher(self->key_, self->r_iv_.data(), false);
                       if (dec) {
                         self->dec_ = std::move(*dec);
                       } else {
                         ec = io::MakeErrorCode(io::Errc::kCipher);
                       }
                     }
                     if (ec) {
                       // An end before the first vector byte stays a plain eof, as from a peer
                       // that never wrote. An end after, say, 7 bytes is a truncated stream.
                       if (ec == asio::error::eof && self->r_iv_have_ > 0) {
                         ec = io::MakeErrorCode(io::Errc::kUnexpectedEOF);
                       }
                       if (ec != asio::error::operation_aborted) self->rerr_ = ec;
                       // Vector bytes are not the caller's data, so the count is zero.
                       return std::move(h)(ec, std::size_t{0});
                     }
                     // The same read goes on to wait for data, so the caller never sees a
                     // completion for the vector alone.
                     self->ReadData(b, std::move(h));
                   }));
}

void CryptoStream::ReadData(asio::mutable_buffer b, IoHandler h) {
  next_->AsyncReadSome(
      b, IoHandler(io::Continue(std::move(h), [self = shared_from_this(), b](
                                                  IoHandler h, error_code ec, std::size_t n) {
        // Bytes that arrive together with an error are still decrypted and reported with it; the
        // following read then fails at once.
        if (n > 0) {
          auto* p = static_cast<std::uint8_t*>(b.data());
          if (!Apply(self->dec_.get(), p, p, n)) {
            self->rerr_ = io::MakeErrorCode(io::Errc::kCipher);
            return std::move(h)(self->rerr_, std::size_t{0});
          }
        }
        // A cancelled read that consumed nothing may be retried.
        if (ec && !(ec == asio::error::operation_aborted && n == 0)) self->rerr_ = ec;
        std::move(h)(ec, n);
      })));
}

void CryptoStream::AsyncWriteSome(common::ConstBuffers bufs, IoHandler h) {
  if (werr_) return io::PostResult(get_executor(), std::move(h), werr_, 0);
  if (w_iv_sent_) return WriteData(bufs, std::move(h), true);
  // The vector goes out in a write of its own, with the first write.
  asio::async_write(*next_, asio::buffer(w_iv_),
                    io::Continue(std::move(h), [self = shared_from_this(), bufs](
                                                   IoHandler h, error_code ec, std::size_t) {
                      if (ec) {
                        // Part of the vector may already be out, so it cannot be sent again; even
                        // a cancelled write ends the writing side here.
                        self->werr_ = ec;
                        return std::move(h)(ec, std::size_t{0});
                      }
                      self->w_iv_sent_ = true;
                      self->WriteData(bufs, std::move(h), false);
                    }));
}

void CryptoStream::WriteData(common::ConstBuffers bufs, IoHandler h, bool from_initiation) {
  if (bufs.size() == 0) {
    if (from_initiation) return io::PostResult(get_executor(), std::move(h), {}, 0);
    return std::move(h)(error_code{}, std::size_t{0});
  }
  if (stage_.empty()) stage_ = pool::GetBuf(kStageSize);
  // As much as the stage holds; a longer write continues with the rest.
  std::size_t total = 0;
  // Plain text is encrypted into the stage because the caller's buffers are read-only. With a
  // 16384-byte stage, two buffers of 10000 give 10000 and 6384 bytes; the handler reports 16384
  // and the caller must write the last 3616 again.
  for (const asio::const_buffer& b : bufs) {
    const std::size_t take = std::min(b.size(), stage_.size() - total);
    if (!Apply(enc_.get(), stage_.data() + total, static_cast<const std::uint8_t*>(b.data()),
               take)) {
      werr_ = io::MakeErrorCode(io::Errc::kCipher);
      if (from_initiation) return io::PostResult(get_executor(), std::move(h), werr_, 0);
      return std::move(h)(werr_, std::size_t{0});
    }
    total += take;
    // Bytes that do not fit must stay unencrypted, or the cipher would move past data that was not
    // sent.
    if (total == stage_.size()) break;
  }
  asio::async_write(*next_, asio::buffer(stage_.data(), total),
                    io::Continue(std::move(h), [self = shared_from_this()](
                                                   IoHandler h, error_code ec, std::size_t n) {
                      // The cipher state has moved past every staged byte: a
                      // short write cannot be repaired.
                      if (ec) self->werr_ = ec;
                      // Cipher text is as long as its plain text, so `n` also counts the caller's
                      // bytes.
                      std::move(h)(ec, n);
                    }));
}

// Sends nothing itself. The vector given to the stream is the one its writing cipher was set up
// with.
common::Result<common::StreamPtr> NewStream(common::StreamPtr next, std::string_view stream_key) {
  const Key key = DeriveKey(stream_key);
  auto iv = RandomIV();
  if (!iv) return iv.error();
  auto enc = NewCipher(key, iv->data(), true);
  if (!enc) return enc.error();
  common::StreamPtr s = std::make_shared<CryptoStream>(std::move(next), key, *iv, std::move(*enc));
  return s;
}

}  // namespace

// Output is a prefix of one sequence: asking for 32 bytes gives the same first 16 as asking for
// 16.
std::vector<std::uint8_t> Pbkdf2Sha1(std::string_view password, std::string_view salt,
                                     int iterations, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  // Cannot fail for these inputs (SHA-1 is always available).
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha1(), static_cast<int>(length),
                    out.data());
  return out;
}

// Depends on nothing but the stream key and the build's salt, so both ends reach the same key
// without an exchange, provided their salts agree.
Key DeriveKey(std::string_view stream_key) {
  static constexpr std::string_view kSalt = common::build::kCryptoSalt;
  Key key;
  PKCS5_PBKDF2_HMAC(stream_key.data(), static_cast<int>(stream_key.size()),
                    reinterpret_cast<const unsigned char*>(kSalt.data()),
                    static_cast<int>(kSalt.size()), kIterations, EVP_sha1(),
                    static_cast<int>(key.size()), key.data());
  return key;
}

common::Result<common::StreamPtr> NewCryptoReadWriter(common::StreamPtr rw,
                                                      std::string_view stream_key) {
  return NewStream(std::move(rw), stream_key);
}

// Builds the same stream as NewCryptoReadWriter, so either kind can talk to the other under one
// key.
common::Result<common::StreamPtr> WithEncryption(common::StreamPtr conn,
                                                 std::string_view stream_key) {
  return NewStream(std::move(conn), stream_key);
}

// The result is kIVSize longer than the input: 5 bytes become 21, and empty input gives the vector
// alone. Equal inputs differ in output because each call draws a new vector.
common::Result<std::string> Encode(std::string_view data, std::string_view stream_key) {
  const Key key = DeriveKey(stream_key);
  auto iv = RandomIV();
  if (!iv) return iv.error();
  auto enc = NewCipher(key, iv->data(), true);
  if (!enc) return enc.error();
  std::string out(kIVSize + data.size(), '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  std::memcpy(p, iv->data(), kIVSize);
  if (!Apply(enc->get(), p + kIVSize, reinterpret_cast<const std::uint8_t*>(data.data()),
             data.size())) {
    return common::Error(OpenSslError("encrypt"));
  }
  return common::Result<std::string>(boost::system::in_place_value, std::move(out));
}

common::Result<std::string> Decode(std::string_view data, std::string_view stream_key) {
  // Comes first because NewCipher reads 16 bytes from `in` and the size subtraction below would
  // wrap. Exactly 16 bytes decode to an empty string.
  if (data.size() < kIVSize) return common::Error("ciphertext too short");
  const Key key = DeriveKey(stream_key);
  const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
  auto dec = NewCipher(key, in, false);
  if (!dec) return dec.error();
  std::string out(data.size() - kIVSize, '\0');
  // Success does not show that the key was right: a wrong one yields garbage of the same length.
  if (!Apply(dec->get(), reinterpret_cast<std::uint8_t*>(out.data()), in + kIVSize, out.size())) {
    return common::Error(OpenSslError("decrypt"));
  }
  return common::Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace trllib::crypto
