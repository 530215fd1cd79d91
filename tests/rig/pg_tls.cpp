/*
 * Makes keys and certificates by running openssl in shell scripts through Shell. Each script
 * starts with set -e, so the first failing command ends it and the function returns false. MakeCa
 * comes first, because the two signing functions need its certificate and key.
 */
#include "rig/pg_tls.h"

#include "rig/process.h"

namespace rig {

bool MakeCa(const std::string& dir, const std::string& name) {
  return Shell("set -e; cd '" + dir +
               "'; openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + name +
               "' -keyout " + name + ".key -out " + name + ".crt 2>/dev/null")
             .status == 0;
}

bool MakeClientCert(const std::string& ca_cert, const std::string& ca_key, const std::string& cn,
                    const std::string& dir, const std::string& name) {
  // The script changes to dir first, so relative CA paths are resolved from there. The serial file
  // is named after the new certificate and so lands in dir, not beside the CA's files.
  return Shell("set -e; cd '" + dir + "'; openssl req -newkey rsa:2048 -nodes -subj '/CN=" + cn +
               "' -keyout " + name + ".key -out " + name +
               ".csr 2>/dev/null; openssl x509 -req -in " + name + ".csr -CA '" + ca_cert +
               "' -CAkey '" + ca_key + "' -CAcreateserial -CAserial " + name +
               ".srl -days 2 -out " + name + ".crt 2>/dev/null; chmod 600 " + name + ".key")
             .status == 0;
}

bool MakeCertWithSan(const std::string& ca_cert, const std::string& ca_key, const std::string& cn,
                     const std::string& san, const std::string& dir, const std::string& name) {
  // The names reach the certificate through an extension file given at signing: san
  // "DNS:localhost" becomes the line subjectAltName=DNS:localhost.
  return Shell("set -e; cd '" + dir + "'; printf 'subjectAltName=" + san + "\\n' > " + name +
               ".ext; openssl req -newkey rsa:2048 -nodes -subj '/CN=" + cn + "' -keyout " + name +
               ".key -out " + name + ".csr 2>/dev/null; openssl x509 -req -in " + name +
               ".csr -CA '" + ca_cert + "' -CAkey '" + ca_key + "' -CAcreateserial -CAserial " +
               name + ".srl -days 2 -extfile " + name + ".ext -out " + name +
               ".crt 2>/dev/null; chmod 600 " + name + ".key")
             .status == 0;
}

bool EncryptKeyLegacy(const std::string& key, const std::string& out, const std::string& password) {
  // There is no cd here, so relative paths start at the test's own working directory. -traditional
  // selects the legacy PEM form over PKCS#8.
  return Shell("set -e; openssl rsa -traditional -aes256 -in '" + key + "' -out '" + out +
               "' -passout 'pass:" + password + "' 2>/dev/null; chmod 600 '" + out + "'")
             .status == 0;
}

}  // namespace rig
