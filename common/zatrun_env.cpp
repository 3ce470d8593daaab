/*
 * Works out the installation's paths and the user name, keeps them in fixed global buffers, and
 * sets the process locale. The first zatfiles call computes the paths; later calls return the
 * stored monitor flag until a reset is asked for. getUnixUser shares no state with it and does its
 * lookup again on each call.
 */
#include "common/zatrun_env.h"

#include <pwd.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"

char zatrunroot[128];
char zatrunfiles[128];
char zatrunboot[128];
char zatrunuser[16];

namespace {

bool pathsSet = false;
int monitorActive = 0;

}  // namespace

int zatfiles(const char* root) {
  if (pathsSet && root != ZATFILES_RESET) return monitorActive;
  const char* base = std::getenv("ZATROOT");
  if (base == nullptr && root != ZATFILES_RESET) base = root;
  if (base == nullptr) base = "/zatrun";
  const size_t len = std::strlen(base);
  const char* slash = (len > 0 && base[len - 1] == '/') ? "" : "/";
  // The longest name is the boot file; a root that does not leave room for it
  // is refused, since a cut root would name other files.
  const size_t rootLen = len + std::strlen(slash);
  // The file name takes 11 of the 128 bytes and the terminator 1, so a root of up to 116
  // characters, slash included, is accepted.
  if (rootLen + std::strlen("zatboot.sys") >= sizeof zatrunboot) {
    logPrintf("#zatfiles: root too long: %.60s...\n", base);
    zatrunroot[0] = zatrunfiles[0] = zatrunboot[0] = '\0';
  } else {
    std::memcpy(zatrunroot, base, len);
    std::memcpy(zatrunroot + len, slash, std::strlen(slash) + 1);
    std::memcpy(zatrunfiles, zatrunroot, rootLen);
    std::memcpy(zatrunfiles + rootLen, "zatfiles", sizeof "zatfiles");
    std::memcpy(zatrunboot, zatrunroot, rootLen);
    std::memcpy(zatrunboot + rootLen, "zatboot.sys", sizeof "zatboot.sys");
  }
  // Also set after a refusal, so the paths then stay empty until a reset.
  pathsSet = true;
  monitorActive = std::getenv("ZaTsHmId") != nullptr ? 1 : 0;
  return monitorActive;
}

char* getUnixUser() {
  const char* lang = std::getenv("LANG");
  std::setlocale(LC_ALL, lang != nullptr ? lang : "C");
  // LC_ALL covers the character types as well, so LC_CTYPE has to be applied after it.
  if (const char* ctype = std::getenv("LC_CTYPE")) std::setlocale(LC_CTYPE, ctype);

  struct passwd pw;
  struct passwd* entry = nullptr;
  char buf[4096];
  zatrunuser[0] = '\0';
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &entry) == 0 && entry != nullptr) {
    std::snprintf(zatrunuser, sizeof zatrunuser, "%s", entry->pw_name);
  }
  return zatrunuser;
}
