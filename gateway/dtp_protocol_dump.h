// The communication dump of DTP messages (log option "S").
#ifndef GATEWAY_DTP_PROTOCOL_DUMP_H
#define GATEWAY_DTP_PROTOCOL_DUMP_H

#include <string>

namespace zwgw {

// The length bytes of a message (the packet from its class byte) as the dump
// shows them: the same bytes with what stays out of the log replaced by "*".
// Masked are, in an MCSO, the password fields of its screen data as the
// screen's template has them (the whole record when the screen has no
// template yet); in a HubTX read, the browser's cookie values, posted values
// and form data of password inputs of the form the request's form cookie
// names; in a HubTX send, the values of the host's Set-Cookie lines and the
// password fields of the page's data as the form's template has them (all of
// it when the form has no template); in both
// HubTX packets, every run of exactly 32 hexadecimal digits (a browser
// session id, however it is escaped).  What a broken packet holds past the
// point where it breaks is masked whole.
std::string DtpMessageForLog(const char* data, int length);

}  // namespace zwgw

#endif
