/*
 * Creates and checks the self-signed certificates that carry a libp2p identity. A small DER reader
 * (read_tlv, read_tag, split_certificate) cuts the exact TBSCertificate, SubjectPublicKeyInfo and
 * signature bytes out of a certificate, and put_tlv writes the SignedKey structure.
 * make_certificate builds a certificate around a fresh key and signs its SPKI with the identity
 * key. verify_chain parses the same certificate both with the DER reader and with GnuTLS: GnuTLS
 * supplies the validity, key and extensions, and the reader supplies the raw bytes that the
 * signatures cover.
 */
#include "p2p/quic/tlscert.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/encoding.h"

namespace p2p::quic {
namespace {

using base::Bytes;
using base::BytesView;
using base::Error;

// Adapts a GnuTLS deinit function to std::unique_ptr, so each handle is released on every early
// return.
template <class T, void (*F)(T)>
struct Deleter {
  void operator()(T p) const { F(p); }
};
using CrtPtr = std::unique_ptr<gnutls_x509_crt_int, Deleter<gnutls_x509_crt_t, gnutls_x509_crt_deinit>>;
using KeyPtr = std::unique_ptr<gnutls_x509_privkey_int, Deleter<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>>;
using PubPtr = std::unique_ptr<gnutls_pubkey_st, Deleter<gnutls_pubkey_t, gnutls_pubkey_deinit>>;

// GnuTLS-allocated data, freed with gnutls_free.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  // Frees the buffer that a GnuTLS export2 or data2 call allocated. The null default makes
  // destruction harmless when the call failed before allocating.
  ~Datum() { gnutls_free(d.data); }
  Bytes bytes() const { return Bytes(d.data, d.data + d.size); }
};

// Borrows the view's memory without copying it, so the view must outlive the datum. The const_cast
// exists only because gnutls_datum_t holds a non-const pointer.
gnutls_datum_t datum(BytesView b) { return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())}; }

// Used for local GnuTLS failures. These errors do not wrap errBadCertificate.
Error gtls(std::string_view what, int rv) {
  return base::errorf("{}: {}", what, gnutls_strerror(rv));
}

// Every rejection of the peer's certificate goes through here, so each one wraps
// errBadCertificate.
Error bad(std::string_view why) { return base::wrap(why, errBadCertificate); }

// ---- the little DER we need: definite lengths, one-byte tags ----

struct Tlv {
  uint8_t tag = 0;
  BytesView value;  // contents
  BytesView whole;  // tag, length and contents
};

// Reads one element off the front of in.
std::optional<Tlv> read_tlv(BytesView& in) {
  if (in.size() < 2) return std::nullopt;
  // In the short form the second byte is the length itself, and the contents start at offset 2.
  size_t pos = 2, len = in[1];
  if (len & 0x80) {
    size_t n = len & 0x7f;
    // Long form: the low seven bits count the length bytes that follow. Zero (indefinite length)
    // and more than four are refused.
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; i++) len = len << 8 | in[2 + i];
    // Rejects lengths that could have been written shorter. For example, 81 05 should be 05, and
    // 82 00 90 should be 81 90.
    if (len < 0x80 || (n > 1 && in[2] == 0)) return std::nullopt;  // not the shortest form
    pos += n;
  }
  // Subtracting from in.size() rather than adding to pos cannot overflow for a huge len.
  if (in.size() - pos < len) return std::nullopt;
  // whole keeps the header bytes, so callers can hand the exact encoded element to a signature
  // check.
  Tlv t{in[0], in.subspan(pos, len), in.first(pos + len)};
  in = in.subspan(pos + len);
  return t;
}

std::optional<Tlv> read_tag(BytesView& in, uint8_t tag) {
  auto t = read_tlv(in);
  if (!t || t->tag != tag) return std::nullopt;
  return t;
}

constexpr uint8_t kSequence = 0x30, kOctetString = 0x04, kBitString = 0x03, kInteger = 0x02;

void put_tlv(Bytes& out, uint8_t tag, BytesView value) {
  out.push_back(tag);
  size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    uint8_t len[4];
    int k = 0;
    // Collects the length bytes least significant first, then writes them in reverse. For n = 300
    // (0x012c) the output is 82 01 2c.
    for (size_t v = n; v; v >>= 8) len[k++] = static_cast<uint8_t>(v);
    out.push_back(static_cast<uint8_t>(0x80 | k));
    while (k) out.push_back(len[--k]);
  }
  out.insert(out.end(), value.begin(), value.end());
}

// The parts of a certificate we read as raw DER.
struct CertParts {
  BytesView tbs;        // whole TBSCertificate, what the signature covers
  BytesView spki;       // whole SubjectPublicKeyInfo
  BytesView signature;  // signature bits
};

std::optional<CertParts> split_certificate(BytesView der) {
  auto cert = read_tag(der, kSequence);
  // Trailing bytes after the outer SEQUENCE make the certificate malformed.
  if (!cert || !der.empty()) return std::nullopt;
  BytesView body = cert->value;
  auto tbs = read_tag(body, kSequence);
  auto alg = tbs ? read_tag(body, kSequence) : std::nullopt;
  auto sig = alg ? read_tag(body, kBitString) : std::nullopt;
  // The BIT STRING's first content byte counts its unused bits. Only zero is accepted, so that
  // byte can be dropped to leave the raw signature.
  if (!sig || !body.empty() || sig->value.empty() || sig->value[0] != 0) return std::nullopt;

  BytesView t = tbs->value;
  // The version field is optional and explicitly tagged, so it is skipped only when present.
  if (!t.empty() && t[0] == 0xa0 && !read_tlv(t)) return std::nullopt;  // [0] version
  // serial, signature algorithm, issuer, validity, subject, then the key.
  for (uint8_t tag : {kInteger, kSequence, kSequence, kSequence, kSequence})
    if (!read_tag(t, tag)) return std::nullopt;
  auto spki = read_tag(t, kSequence);
  if (!spki) return std::nullopt;
  // tbs and spki are views into der, so they are valid only while the caller's buffer lives.
  return CertParts{tbs->whole, spki->whole, sig->value.subspan(1)};
}

// Extensions a certificate may mark critical that we know how to ignore.
bool known_critical(std::string_view oid) {
  return oid == "2.5.29.15"     // key usage
         || oid == "2.5.29.19"  // basic constraints
         || oid == "2.5.29.37"; // extended key usage
}

Bytes signed_message(BytesView spki) {
  Bytes msg(kSignaturePrefix.size() + spki.size());
  std::memcpy(msg.data(), kSignaturePrefix.data(), kSignaturePrefix.size());
  // The guard avoids passing a null source pointer to memcpy when spki is empty.
  if (!spki.empty()) std::memcpy(msg.data() + kSignaturePrefix.size(), spki.data(), spki.size());
  return msg;
}

}  // namespace

Bytes encode_signed_key(BytesView public_key, BytesView signature) {
  Bytes inner;
  put_tlv(inner, kOctetString, public_key);
  put_tlv(inner, kOctetString, signature);
  Bytes out;
  put_tlv(out, kSequence, inner);
  return out;
}

// Steps run in a fixed order. The key is set before the SPKI is exported, and the extension
// holding the SPKI's signature is added before the certificate signs itself.
base::Result<CertifiedKey> make_certificate(const PrivateKey& identity, SystemTime now) {
  gnutls_x509_privkey_t k;
  if (int rv = gnutls_x509_privkey_init(&k); rv < 0) return gtls("certificate key", rv);
  KeyPtr key(k);
  if (int rv = gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rv < 0)
    return gtls("certificate key", rv);

  gnutls_x509_crt_t c;
  if (int rv = gnutls_x509_crt_init(&c); rv < 0) return gtls("certificate", rv);
  CrtPtr crt(c);

  uint8_t serial[8];
  if (int rv = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial); rv < 0) return gtls("certificate serial", rv);
  // Clearing the top bit keeps the INTEGER positive. Setting the low bit makes the first byte
  // nonzero, so all eight bytes are the shortest encoding. For example, 0x80 becomes 0x01 and 0xfe
  // becomes 0x7f.
  serial[0] = (serial[0] & 0x7f) | 0x01;  // positive, and no shorter encoding
  std::string serial_hex = base::hex_encode(BytesView(serial, sizeof serial));

  const time_t not_before = std::chrono::system_clock::to_time_t(now - std::chrono::hours(1));
  const time_t not_after = std::chrono::system_clock::to_time_t(now + std::chrono::hours(24 * 365 * 100));
  int rv = gnutls_x509_crt_set_version(c, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(c, serial, sizeof serial);
  // The serial, as hex, is also the subject's serialNumber attribute.
  if (rv >= 0) rv = gnutls_x509_crt_set_dn_by_oid(c, "2.5.4.5", 0, serial_hex.data(), serial_hex.size());
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(c, not_before);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(c, not_after);
  if (rv >= 0) rv = gnutls_x509_crt_set_key(c, k);
  if (rv < 0) return gtls("certificate", rv);

  gnutls_pubkey_t p;
  if (rv = gnutls_pubkey_init(&p); rv < 0) return gtls("certificate key", rv);
  PubPtr pub(p);
  Datum spki;
  // The SPKI is taken back out through a pubkey object because verify_chain checks the identity
  // signature against these same DER bytes.
  if (rv = gnutls_pubkey_import_x509(p, c, 0); rv >= 0) rv = gnutls_pubkey_export2(p, GNUTLS_X509_FMT_DER, &spki.d);
  if (rv < 0) return gtls("certificate key", rv);

  Bytes ext = encode_signed_key(identity.public_key().marshal(), identity.sign(signed_message(spki.bytes())));
  auto ext_d = datum(ext);
  // The final 1 marks the extension critical. Signing with c as both subject and issuer makes the
  // certificate self-signed.
  if (rv = gnutls_x509_crt_set_extension_by_oid(c, std::string(kExtensionOid).c_str(), ext_d.data, ext_d.size, 1);
      rv >= 0)
    rv = gnutls_x509_crt_sign2(c, c, k, GNUTLS_DIG_SHA256, 0);
  if (rv < 0) return gtls("certificate", rv);

  Datum cert_der, key_der;
  if (rv = gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_DER, &cert_der.d); rv < 0) return gtls("certificate", rv);
  // GNUTLS_PKCS_PLAIN exports the key unencrypted, with no password.
  if (rv = gnutls_x509_privkey_export2_pkcs8(k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_der.d); rv < 0)
    return gtls("certificate key", rv);
  return CertifiedKey{cert_der.bytes(), key_der.bytes()};
}

base::Result<RemoteIdentity> verify_chain(std::span<const BytesView> chain, SystemTime now) {
  if (chain.size() != 1) return bad(fmt::format("expected one certificate, got {}", chain.size()));
  BytesView der = chain[0];
  // Running the raw split first refuses DER the reader cannot walk, even if GnuTLS would accept
  // it.
  auto parts = split_certificate(der);
  if (!parts) return bad("malformed certificate");

  gnutls_x509_crt_t c;
  if (int rv = gnutls_x509_crt_init(&c); rv < 0) return gtls("certificate", rv);
  CrtPtr crt(c);
  auto d = datum(der);
  if (gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER) < 0) return bad("malformed certificate");

  const time_t t = std::chrono::system_clock::to_time_t(now);
  time_t not_before = gnutls_x509_crt_get_activation_time(c);
  time_t not_after = gnutls_x509_crt_get_expiration_time(c);
  if (not_before == static_cast<time_t>(-1) || not_after == static_cast<time_t>(-1))
    return bad("unreadable validity period");
  // Both ends are inclusive: a time equal to not_before or not_after passes.
  if (t < not_before) return bad("certificate not yet valid");
  if (t > not_after) return bad("certificate expired");

  int algo = gnutls_x509_crt_get_signature_algorithm(c);
  if (algo < 0 || algo == GNUTLS_SIGN_UNKNOWN) return bad("unknown signature algorithm");
  gnutls_pubkey_t p;
  if (int rv = gnutls_pubkey_init(&p); rv < 0) return gtls("certificate key", rv);
  PubPtr pub(p);
  // The self-signature is checked with the certificate's own key over the TBSCertificate bytes
  // exactly as received.
  if (gnutls_pubkey_import_x509(p, c, 0) < 0) return bad("unsupported certificate key");
  auto tbs = datum(parts->tbs);
  auto sig = datum(parts->signature);
  if (gnutls_pubkey_verify_data2(p, static_cast<gnutls_sign_algorithm_t>(algo), 0, &tbs, &sig) < 0)
    return bad("invalid self-signature");

  std::optional<Bytes> ext;
  // Extensions are visited by index until GnuTLS reports no more data. Any other error rejects the
  // certificate.
  for (unsigned i = 0;; i++) {
    char oid[128];
    size_t oid_size = sizeof oid;
    unsigned critical = 0;
    int rv = gnutls_x509_crt_get_extension_info(c, i, oid, &oid_size, &critical);
    if (rv == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rv < 0) return bad("unreadable extension");
    std::string_view name(oid);
    // The libp2p extension is accepted whether or not it is marked critical. Only a second copy is
    // refused.
    if (name == kExtensionOid) {
      if (ext) return bad("libp2p extension present twice");
      Datum data;
      if (gnutls_x509_crt_get_extension_data2(c, i, &data.d) < 0) return bad("unreadable libp2p extension");
      ext = data.bytes();
    } else if (critical && !known_critical(name)) {
      return bad(fmt::format("unknown critical extension {}", name));
    }
  }
  if (!ext) return bad("no libp2p extension");

  BytesView in(*ext);
  auto seq = read_tag(in, kSequence);
  // Like the certificate itself, SignedKey must be one SEQUENCE with nothing after it, holding
  // exactly two OCTET STRINGs.
  if (!seq || !in.empty()) return bad("malformed libp2p extension");
  BytesView body = seq->value;
  auto key_pb = read_tag(body, kOctetString);
  auto key_sig = key_pb ? read_tag(body, kOctetString) : std::nullopt;
  if (!key_sig || !body.empty()) return bad("malformed libp2p extension");

  auto key = PublicKey::unmarshal(key_pb->value);
  // Key-decoding errors are wrapped with context but keep their own cause, such as
  // errUnsupportedKeyType, instead of errBadCertificate.
  if (!key) return base::wrap("libp2p extension", key.error());
  // The identity signature must cover the prefix plus this certificate's SPKI, which binds the
  // identity key to the TLS key.
  if (!key->verify(signed_message(parts->spki), key_sig->value)) return bad("invalid libp2p extension signature");
  return RemoteIdentity{PeerId::from_public_key(*key), *key};
}

}  // namespace p2p::quic
