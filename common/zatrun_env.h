// The Zatrun installation's root paths, and the user name and locale.
#ifndef ZAT_COMMON_ZATRUN_ENV_H
#define ZAT_COMMON_ZATRUN_ENV_H

extern char zatrunroot[128];   // the root, ending in "/"
extern char zatrunfiles[128];  // root + "zatfiles"
extern char zatrunboot[128];   // root + "zatboot.sys"
extern char zatrunuser[16];    // login name of the real user (15 characters at most)

// Pass as `root` to set the paths again.
#define ZATFILES_RESET (reinterpret_cast<const char*>(-1))

// Sets the Zatrun paths once (root: ZATROOT, else `root`, else "/zatrun") and
// returns 1 when the monitor is active (ZaTsHmId is set), else 0. A root too
// long for the paths is refused (logged) and leaves them empty.
int zatfiles(const char* root);

// Sets the locale from LANG (then the character types from LC_CTYPE when set)
// and returns zatrunuser.
char* getUnixUser();

#endif
