/* Adds a certificate (DER file) to the local machine's trusted root store, as an administrator's
 * "certutil -addstore Root" would (Wine's certutil does nothing). For a Wine prefix made for a test:
 * the service, running as SYSTEM, then trusts the test's certificate authority.
 * Built by scripts/test-msi with MinGW-w64. Usage: trust_windows.exe FILE.der */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <wincrypt.h>

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) {
    fwprintf(stderr, L"usage: trust_windows FILE.der\n");
    return 2;
  }
  FILE *f = _wfopen(argv[1], L"rb");
  if (!f) {
    fwprintf(stderr, L"cannot open %ls\n", argv[1]);
    return 1;
  }
  static BYTE der[65536];
  size_t n = fread(der, 1, sizeof der, f);
  fclose(f);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!store) {
    fwprintf(stderr, L"cannot open the root store (%lu)\n", GetLastError());
    return 1;
  }
  BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, (DWORD)n,
                                             CERT_STORE_ADD_REPLACE_EXISTING, NULL);
  DWORD err = GetLastError();
  CertCloseStore(store, 0);
  if (!ok) {
    fwprintf(stderr, L"cannot add the certificate (%lu)\n", err);
    return 1;
  }
  return 0;
}
