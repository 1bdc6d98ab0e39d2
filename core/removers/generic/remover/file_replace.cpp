#include "remover/file_replace.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "platform/host_paths.h"
#include "platform/nt_rtl.h"
#include "runtime/file_security.h"

namespace {

TResultCode FromErrno(int error) {
  switch (error) {
    case ENOENT: return RC_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return RC_ACCESS_DENIED;
    case EXDEV: return RC_NOT_SUPPORTED;
    default: return RC_WRITE_FAULT;
  }
}

bool ToNtPath(const char16_t* path, std::u16string* out) {
  UNICODE_STRING name{};
  if (!path || !*path || !MakeNtPath(&name, path, true)) return false;
  out->assign(name.Buffer, name.Length / sizeof(char16_t));
  RtlFreeUnicodeString(&name);
  return true;
}

}  // namespace

TResultCode ReplaceFileWith(const char16_t* target, const char16_t* replacement) {
  std::u16string targetNt, replacementNt;
  if (!ToNtPath(target, &targetNt) || !ToNtPath(replacement, &replacementNt)) return RC_INVALID_NAME;
  THostPath to, from;
  if (PlatformResolveHostPathEx(targetNt, &to) < 0 || PlatformResolveHostPathEx(replacementNt, &from) < 0)
    return RC_PATH_NOT_FOUND;
  if (!from.Exists) return RC_FILE_NOT_FOUND;
  std::string toName, fromName;
  const int toDir = PlatformOpenParentBeneath(to, &toName);
  if (toDir < 0) return FromErrno(errno);
  const int fromDir = PlatformOpenParentBeneath(from, &fromName);
  if (fromDir < 0) {
    const int error = errno;
    ::close(toDir);
    return FromErrno(error);
  }
  const int rc = ::renameat(fromDir, fromName.c_str(), toDir, toName.c_str());
  const int error = errno;
  ::close(fromDir);
  ::close(toDir);
  return rc == 0 ? 0 : FromErrno(error);
}
