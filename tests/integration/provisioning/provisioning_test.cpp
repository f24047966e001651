// PivaloProvision.exe: the key, certificate and protected pass phrase it makes, a second run, its failures
// (which leave the earlier provisioning as it was) and --remove.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/server_test_support.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "testing/scoped_machine.h"

namespace {

namespace fs = std::filesystem;
using qmz::testing::Count;
using qmz::testing::ReadText;

constexpr const char* kSecrets = "'HKLM\\SOFTWARE\\QMZ\\Pivalo\\Secrets'";

struct ProgramRun {
  int exitCode = -1;
  std::string output;
};

// What a provisioning left behind: both files and the stored value.
struct Provisioned {
  std::string key;
  std::string certificate;
  std::string value;
  bool operator==(const Provisioned& other) const {
    return key == other.key && certificate == other.certificate && value == other.value;
  }
};

template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

Owned<BIO, BIO_free_all> Bio(const std::string& text) {
  return Owned<BIO, BIO_free_all>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Owned<EVP_PKEY, EVP_PKEY_free> OpenKey(const std::string& pem, const std::string& passPhrase) {
  auto bio = Bio(pem);
  return Owned<EVP_PKEY, EVP_PKEY_free>(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(passPhrase.c_str())));
}

Owned<X509, X509_free> ReadCertificate(const std::string& pem) {
  auto bio = Bio(pem);
  return Owned<X509, X509_free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The cipher of a PKCS #8 encrypted key (PBES2): its NID, or NID_undef.
int KeyCipher(const std::string& pem) {
  auto bio = Bio(pem);
  Owned<X509_SIG, X509_SIG_free> sig(PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr));
  if (!sig) return NID_undef;
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, nullptr);
  const ASN1_OBJECT* object = nullptr;
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(&object, &type, &value, algorithm);
  if (OBJ_obj2nid(object) != NID_pbes2 || type != V_ASN1_SEQUENCE) return NID_undef;
  const auto* sequence = static_cast<const ASN1_STRING*>(value);
  const unsigned char* data = ASN1_STRING_get0_data(sequence);
  Owned<PBE2PARAM, PBE2PARAM_free> parameters(d2i_PBE2PARAM(nullptr, &data, ASN1_STRING_length(sequence)));
  if (!parameters) return NID_undef;
  X509_ALGOR_get0(&object, nullptr, nullptr, parameters->encryption);
  return OBJ_obj2nid(object);
}

std::string CommonName(X509* certificate) {
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof(name));
  return name;
}

// The certificate's alternative names, as "IP:a.b.c.d" and "DNS:name", in their order.
std::vector<std::string> AlternativeNames(X509* certificate) {
  std::vector<std::string> names;
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> all(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; all && i < sk_GENERAL_NAME_num(all.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(all.get(), i);
    if (name->type == GEN_DNS) {
      names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))));
    } else if (name->type == GEN_IPADD && (ASN1_STRING_length(name->d.iPAddress) == 4 ||
                                            ASN1_STRING_length(name->d.iPAddress) == 16)) {
      char text[INET6_ADDRSTRLEN] = {};
      const int family = ASN1_STRING_length(name->d.iPAddress) == 4 ? AF_INET : AF_INET6;
      inet_ntop(family, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
      names.push_back(std::string("IP:") + text);
    } else {
      names.push_back("other");
    }
  }
  return names;
}

bool IsLowerHex(const std::string& text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

unsigned Mode(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

class ProvisioningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_folder.Path().empty());
    std::error_code ec;
    fs::copy_file(PROVISION_PROGRAM, Program(), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  fs::path Program() const { return m_folder.Path() / "PivaloProvision.exe"; }
  fs::path Key() const { return m_folder.Path() / "server_key.pem"; }
  fs::path Certificate() const { return m_folder.Path() / "server_crt.pem"; }

  ProgramRun RunAs(const std::string& account, const std::string& arguments = std::string()) const {
    ProgramRun run;
    run.exitCode = m_machine.Winctl("runas " + account + " -- '" + Program().string() + "' " + arguments, &run.output);
    return run;
  }

  Provisioned Now() const {
    Provisioned now{ReadText(Key()), ReadText(Certificate()), {}};
    m_machine.Winctl(std::string("reg get ") + kSecrets + " KeyPassPhrase", &now.value);
    return now;
  }

  bool OnlyTheFilesOfAProvisioning() const {
    for (const auto& entry : fs::directory_iterator(m_folder.Path())) {
      const std::string name = entry.path().filename().string();
      if (name != "PivaloProvision.exe" && name != "server_key.pem" && name != "server_crt.pem") return false;
    }
    return true;
  }

  winstandin::testing::ScopedMachine m_machine;
  qmz::testing::TempFolder m_folder{"pivalo-provision"};
};

TEST_F(ProvisioningTest, MakesAnEncryptedP256KeyACertificateForTheLoopbackHostAndTheProtectedPassPhrase) {
  const ProgramRun run = RunAs("admin");
  ASSERT_EQ(0, run.exitCode) << run.output;
  EXPECT_EQ(0, Count(run.output, "ERROR"));

  const std::string passPhrase = qmz::testing::ProvisionedPassPhrase();
  EXPECT_EQ(15u, passPhrase.size());
  EXPECT_TRUE(IsLowerHex(passPhrase)) << passPhrase;
  EXPECT_EQ(0, Count(run.output, passPhrase));
  EXPECT_EQ(0, Count(Now().value, passPhrase));  // stored protected, not as it is

  const std::string keyPem = ReadText(Key());
  EXPECT_EQ(NID_aes_256_cbc, KeyCipher(keyPem));
  std::string wrong = passPhrase;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(OpenKey(keyPem, wrong));
  auto key = OpenKey(keyPem, passPhrase);
  ASSERT_TRUE(key);
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
  char group[64] = {};
  ASSERT_EQ(1, EVP_PKEY_get_group_name(key.get(), group, sizeof(group), nullptr));
  EXPECT_STREQ("prime256v1", group);

  auto certificate = ReadCertificate(ReadText(Certificate()));
  ASSERT_TRUE(certificate);
  EXPECT_EQ("localhost", CommonName(certificate.get()));
  EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(certificate.get()), X509_get_issuer_name(certificate.get())));
  EXPECT_EQ((std::vector<std::string>{"IP:127.0.0.1", "IP:::1", "DNS:localhost"}), AlternativeNames(certificate.get()));
  EXPECT_EQ(1, EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), key.get()));
  EXPECT_EQ(1, X509_verify(certificate.get(), key.get()));
  EXPECT_EQ(static_cast<uint32_t>(XKU_SSL_SERVER), X509_get_extended_key_usage(certificate.get()));
  EXPECT_EQ(static_cast<uint32_t>(KU_DIGITAL_SIGNATURE), X509_get_key_usage(certificate.get()));
  EXPECT_EQ(0u, X509_get_extension_flags(certificate.get()) & EXFLAG_CA);
  EXPECT_EQ(1, X509_check_purpose(certificate.get(), X509_PURPOSE_SSL_SERVER, 0));
  EXPECT_NE(1, X509_check_purpose(certificate.get(), X509_PURPOSE_SSL_CLIENT, 0));

  EXPECT_EQ(0600u, Mode(Key()));
  EXPECT_EQ(0644u, Mode(Certificate()));
  EXPECT_TRUE(OnlyTheFilesOfAProvisioning());
  // The key of the value admits LocalSystem and Administrators only.
  EXPECT_NE(0, m_machine.Winctl(std::string("runas standard -- '") + WINCTL_PATH + "' reg get " + kSecrets +
                                " KeyPassPhrase"));
}

TEST_F(ProvisioningTest, ASecondRunReplacesBothFilesAndThePassPhraseTogether) {
  ASSERT_EQ(0, RunAs("admin").exitCode);
  const Provisioned first = Now();
  const std::string firstPassPhrase = qmz::testing::ProvisionedPassPhrase();
  const ProgramRun second = RunAs("admin");
  ASSERT_EQ(0, second.exitCode) << second.output;
  const Provisioned now = Now();
  const std::string passPhrase = qmz::testing::ProvisionedPassPhrase();
  EXPECT_NE(firstPassPhrase, passPhrase);
  EXPECT_NE(first.key, now.key);
  EXPECT_NE(first.certificate, now.certificate);
  EXPECT_NE(first.value, now.value);
  auto key = OpenKey(now.key, passPhrase);
  ASSERT_TRUE(key);
  EXPECT_FALSE(OpenKey(now.key, firstPassPhrase));
  auto certificate = ReadCertificate(now.certificate);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(1, EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), key.get()));
  EXPECT_EQ(0600u, Mode(Key()));
  EXPECT_TRUE(OnlyTheFilesOfAProvisioning());
}

// Each failure comes after a good provisioning and leaves it as it was, with one ERROR line and a non-zero exit.
TEST_F(ProvisioningTest, AFailureLeavesTheEarlierFilesAndValueAsTheyWere) {
  const struct {
    const char* name;
    const char* obstacle;  // a folder with a file in it, in the way of the program
    const char* account;
    const char* error;
  } cases[] = {
      {"a new file that cannot be written", "server_key.pem.new", "admin",
       "qmz::FileReplacement::Write() cannot delete "},
      {"a file that cannot be put in place", "server_crt.pem.old", "admin",
       "qmz::FileReplacement::Commit() cannot replace "},
      {"a key that cannot be opened", nullptr, "standard",
       "qmz::SecretsKey::Open() cannot open the key of the pass phrase, error = 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, RunAs("admin").exitCode);
    const Provisioned before = Now();
    const std::string passPhrase = qmz::testing::ProvisionedPassPhrase();
    const fs::path obstacle = c.obstacle ? m_folder.Path() / c.obstacle : fs::path();
    if (c.obstacle) {
      fs::create_directory(obstacle);
      std::ofstream(obstacle / "held") << "x";
    }
    const ProgramRun run = RunAs(c.account);
    EXPECT_NE(0, run.exitCode);
    EXPECT_EQ(1, Count(run.output, "ERROR")) << run.output;
    EXPECT_EQ(1, Count(run.output, c.error)) << run.output;
    EXPECT_TRUE(before == Now());
    EXPECT_EQ(passPhrase, qmz::testing::ProvisionedPassPhrase());
    EXPECT_TRUE(OpenKey(before.key, passPhrase));
    if (c.obstacle) fs::remove_all(obstacle);
    EXPECT_TRUE(OnlyTheFilesOfAProvisioning());
  }
}

TEST_F(ProvisioningTest, RemoveDeletesBothFilesAndTheKeyOfThePassPhrase) {
  ASSERT_EQ(0, RunAs("admin").exitCode);
  const ProgramRun run = RunAs("admin", "--remove");
  EXPECT_EQ(0, run.exitCode) << run.output;
  EXPECT_FALSE(fs::exists(Key()));
  EXPECT_FALSE(fs::exists(Certificate()));
  EXPECT_TRUE(fs::exists(Program()));
  std::string output;
  EXPECT_NE(0, m_machine.Winctl(std::string("reg get ") + kSecrets + " KeyPassPhrase", &output));
  // Nothing left to remove is no failure.
  EXPECT_EQ(0, RunAs("admin", "--remove").exitCode);
}

TEST_F(ProvisioningTest, AnUnknownArgumentMakesNothing) {
  const ProgramRun run = RunAs("admin", "--install");
  EXPECT_EQ(2, run.exitCode);
  EXPECT_EQ(1, Count(run.output, "usage: PivaloProvision.exe [--remove]")) << run.output;
  EXPECT_FALSE(fs::exists(Key()));
  EXPECT_FALSE(fs::exists(Certificate()));
}

}  // namespace
