// Engine-internal state of request acceptance shared with the input reader.
#ifndef ZPAGE_ACCEPT_H
#define ZPAGE_ACCEPT_H

// Set when a request has been accepted; the input reader reads the body only
// while it is set, and clears it.
extern bool zpageInputAvail;

// The poll set as it stands (for diagnostics and tests): entries in use and
// the descriptor of entry i (entry 0 is the listener), -1 when free.
int zpageNumPollFds();
int zpagePollFd(int i);

#endif
