// Test helper: adds a DER certificate to the machine's Root store, so that the
// local HTTPS test server's certificate is trusted by WinHTTP.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

// Reads the DER certificate file named by its single argument and adds it to the local machine's
// Root system store, replacing any matching certificate already there. It exits with 2 on wrong
// usage, 1 on a failure and 0 on success.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: add_root_cert <certificate.der>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened and an empty file both leave the vector empty, so both are
  // reported as unreadable.
  if (der.empty()) {
    std::fprintf(stderr, "add_root_cert: cannot read %s\n", argv[1]);
    return 1;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) {
    std::fprintf(stderr, "add_root_cert: CertOpenStore failed 0x%08lx\n", GetLastError());
    return 1;
  }
  // Replacing an existing copy lets the helper be run again with the same certificate.
  const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                      static_cast<DWORD>(der.size()),
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  // The error is read before CertCloseStore, which could overwrite it.
  const DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "add_root_cert: CertAddEncodedCertificateToStore failed 0x%08lx\n", error);
    return 1;
  }
  return 0;
}
