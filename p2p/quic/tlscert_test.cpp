/*
 * Tests certificate verification against two fixed certificates, a round trip through
 * make_certificate, and hand-built certificates that each break one rule. build assembles a
 * certificate directly with GnuTLS, and CertSpec hooks decide what libp2p extension, if any, it
 * carries and whether an unknown critical extension is added. Every rejection case is checked to
 * wrap errBadCertificate, and the unsupported key type is checked to surface errUnsupportedKeyType
 * instead.
 */
#include "p2p/quic/tlscert.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"

namespace p2p::quic {
namespace {

using base::Bytes;
using base::BytesView;
using namespace std::chrono_literals;

// Wraps one certificate in a one-element chain, the only length verify_chain accepts.
base::Result<RemoteIdentity> verify_one(BytesView der, SystemTime now = std::chrono::system_clock::now()) {
  BytesView chain[] = {der};
  return verify_chain(chain, now);
}

// Certificate vector 1 of the libp2p TLS handshake document: an ECDSA P-256
// certificate carrying an Ed25519 identity, valid from 1975 to 4096.
constexpr std::string_view kSpecEd25519Cert =
    "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
    "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c"
    "69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e"
    "27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea3"
    "7c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d"
    "7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde92"
    "a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d284"
    "27dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77";
// Vector 2: the same with an ECDSA identity key, a key type we do not take.
constexpr std::string_view kSpecEcdsaCert =
    "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
    "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c"
    "69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e"
    "27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea3"
    "81c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d03010703"
    "420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd7"
    "2a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59d704"
    "a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d04030203470030440220799395b0b6c1e940a7"
    "e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e508"
    "8a";

TEST(TlsCert, SpecVectors) {
  auto der = base::hex_decode(kSpecEd25519Cert);
  ASSERT_TRUE(der);
  auto id = verify_one(*der);
  ASSERT_TRUE(id) << id.error().message();
  // The peer id expected for the first fixed certificate's Ed25519 identity key.
  EXPECT_EQ(id->peer.to_string(), "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv");
  EXPECT_TRUE(id->peer.matches(id->key));

  auto ecdsa = base::hex_decode(kSpecEcdsaCert);
  ASSERT_TRUE(ecdsa);
  auto r = verify_one(*ecdsa);
  ASSERT_FALSE(r);
  // The second fixed certificate is well formed, so its rejection comes from the key type rather
  // than from errBadCertificate.
  EXPECT_TRUE(is(r.error(), errUnsupportedKeyType)) << r.error().message();
}

TEST(TlsCert, OwnCertificateRoundTrip) {
  auto key = PrivateKey::generate();
  ASSERT_TRUE(key);
  auto now = std::chrono::system_clock::now();
  auto cert = make_certificate(*key, now);
  ASSERT_TRUE(cert) << cert.error().message();
  auto id = verify_one(cert->cert_der, now);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->peer, PeerId::from_public_key(key->public_key()));
  EXPECT_EQ(id->key, key->public_key());

  // Valid from an hour back for a long time; not before, not after.
  EXPECT_TRUE(verify_one(cert->cert_der, now - 30min));
  EXPECT_TRUE(verify_one(cert->cert_der, now + 24h * 365 * 50));
  // make_certificate sets not_before an hour back. So 30 minutes back passes and two hours back
  // fails, and 101 years ahead lies past the 100-year end.
  EXPECT_FALSE(verify_one(cert->cert_der, now - 2h));
  EXPECT_FALSE(verify_one(cert->cert_der, now + 24h * 365 * 101));

  // The key goes into GnuTLS credentials as it is.
  gnutls_certificate_credentials_t cred;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  gnutls_datum_t c{cert->cert_der.data(), static_cast<unsigned>(cert->cert_der.size())};
  gnutls_datum_t k{cert->key_der.data(), static_cast<unsigned>(cert->key_der.size())};
  // Loading the pair into credentials shows the PKCS#8 key matches the certificate and needs no
  // password.
  EXPECT_GE(gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0), 0);
  gnutls_certificate_free_credentials(cred);
}

// Builds a certificate by hand, with hooks to get one thing wrong.
struct CertSpec {
  // Gets the certificate's SPKI and the identity key, and returns the extension's bytes. A null
  // hook leaves the extension out.
  std::function<Bytes(BytesView spki, const PrivateKey& id)> extension;  // none: no libp2p extension
  // Adds a critical extension under an OID that known_critical does not list.
  bool extra_critical = false;
};

// Return codes are not checked here. A failed step shows up as a failed verification in the test
// that uses the result.
Bytes build(const CertSpec& spec, const PrivateKey& id) {
  gnutls_x509_privkey_t k;
  gnutls_x509_privkey_init(&k);
  gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_t c;
  gnutls_x509_crt_init(&c);
  uint8_t serial[] = {0x11, 0x22};
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  gnutls_x509_crt_set_version(c, 3);
  gnutls_x509_crt_set_serial(c, serial, sizeof serial);
  // The window spans one hour either side of the current time, so checks at the default now pass.
  gnutls_x509_crt_set_activation_time(c, now - 3600);
  gnutls_x509_crt_set_expiration_time(c, now + 3600);
  gnutls_x509_crt_set_key(c, k);
  gnutls_pubkey_t p;
  gnutls_pubkey_init(&p);
  gnutls_pubkey_import_x509(p, c, 0);
  gnutls_datum_t spki;
  gnutls_pubkey_export2(p, GNUTLS_X509_FMT_DER, &spki);
  if (spec.extension) {
    Bytes ext = spec.extension(BytesView(spki.data, spki.size), id);
    gnutls_x509_crt_set_extension_by_oid(c, std::string(kExtensionOid).c_str(), ext.data(), ext.size(), 1);
  }
  if (spec.extra_critical) {
    const uint8_t null_der[] = {0x05, 0x00};
    // The value is a DER NULL. Only the critical flag and the unknown OID matter to the check.
    gnutls_x509_crt_set_extension_by_oid(c, "1.3.6.1.4.1.99999.1", null_der, sizeof null_der, 1);
  }
  gnutls_x509_crt_sign2(c, c, k, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t der;
  gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_DER, &der);
  Bytes out(der.data, der.data + der.size);
  gnutls_free(der.data);
  gnutls_free(spki.data);
  gnutls_pubkey_deinit(p);
  gnutls_x509_crt_deinit(c);
  gnutls_x509_privkey_deinit(k);
  return out;
}

// Signer and claimed key can differ, which lets a test embed one key while another key signs.
Bytes signed_by(const PrivateKey& signer, const PrivateKey& claimed, BytesView spki) {
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  return encode_signed_key(claimed.public_key().marshal(), signer.sign(msg));
}

TEST(TlsCert, RejectsBadCertificates) {
  auto id = PrivateKey::generate();
  auto other = PrivateKey::generate();
  ASSERT_TRUE(id && other);
  // Signs the SPKI with the same key it embeds, as make_certificate does.
  auto good = [](BytesView spki, const PrivateKey& k) { return signed_by(k, k, spki); };

  // The hand-built certificate passes when nothing is wrong with it.
  auto ok = verify_one(build({good}, *id));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->peer, PeerId::from_public_key(id->public_key()));

  struct Case {
    const char* name;
    CertSpec spec;
  };
  const std::vector<Case> cases = {
      {"no extension", {nullptr}},
      {"claims a key that did not sign",
       {[&](BytesView spki, const PrivateKey& k) { return signed_by(*other, k, spki); }}},
      {"signature over another certificate key",
       {[](BytesView spki, const PrivateKey& k) {
          Bytes wrong(spki.begin(), spki.end());
          // Changing one SPKI byte makes the signed message differ from the one verify_chain
          // rebuilds.
          wrong.back() ^= 1;
          return signed_by(k, k, wrong);
        }}},
      {"signature bit flipped",
       {[](BytesView spki, const PrivateKey& k) {
          Bytes ext = signed_by(k, k, spki);
          // The extension ends with the signature, so this flips a signature bit while the
          // SignedKey structure still parses.
          ext.back() ^= 0x80;
          return ext;
        }}},
      {"malformed SignedKey", {[](BytesView, const PrivateKey&) { return Bytes{0x30, 0x03, 0x04, 0x01, 0x00}; }}},
      {"unknown critical extension", {good, true}},
  };
  for (const auto& c : cases) {
    auto r = verify_one(build(c.spec, *id));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(is(r.error(), errBadCertificate)) << c.name << ": " << r.error().message();
  }

  // A certificate changed after signing, and chains of the wrong length.
  Bytes tampered = build({good}, *id);
  // Depending on what the middle byte belongs to, parsing, the validity check or the
  // self-signature check fails. Each path goes through bad, so the error wraps errBadCertificate.
  tampered[tampered.size() / 2] ^= 0x01;
  auto t = verify_one(tampered);
  ASSERT_FALSE(t);
  EXPECT_TRUE(is(t.error(), errBadCertificate));
  Bytes one = build({good}, *id);
  BytesView two[] = {one, one};
  // A chain of two identical certificates and an empty chain both fail the length check before any
  // parsing.
  EXPECT_TRUE(is(verify_chain(two).error(), errBadCertificate));
  EXPECT_TRUE(is(verify_chain({}).error(), errBadCertificate));
}

}  // namespace
}  // namespace p2p::quic
