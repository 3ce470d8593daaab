// DTP protocol engine: what the communication dump shows of a message.
#include "dtp_protocol_dump.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "DtpPacket.h"
#include "KivMcsHdr.h"
#include "McsInterface.h"
#include "page_lookup.h"
#include "zpage/secret.h"
#include "zpage/zpage.h"

namespace {

const int kMcsHeader = CKivMcsHdr::cm_nHeaderLength;
const int kHubTxTexts = 64;
const uint16_t kScreenOutput = 129;
const uint16_t kScreenInput = 139;

// A packet copy for reading the message's layout; every read is checked
// against its bytes and throws CZwPktException past them.
class PacketCopy {
public:
    PacketCopy(const char* data, int length) : m_packet(new CZwDtpPacket(length)) {
        m_packet->AddRef();
        if (length > 0) memcpy(m_packet->GetBuffer(), data, static_cast<size_t>(length));
    }
    ~PacketCopy() { m_packet->Release(); }
    PacketCopy(const PacketCopy&) = delete;
    PacketCopy& operator=(const PacketCopy&) = delete;
    CZwDtpPacket& operator*() const { return *m_packet; }

private:
    CZwDtpPacket* m_packet;
};

void maskRange(std::string& shown, size_t from, size_t n) {
    if (from < shown.size()) shown.replace(from, n, std::min(n, shown.size() - from), '*');
}

// A text of n bytes at from masked as form data of the page form (null: as
// the request's dumps mask it); a text the masking cannot keep in length
// (one with a zero byte) is masked whole.
void maskFormText(std::string& shown, size_t from, size_t n, const ZpageTemplate* form) {
    std::string text = shown.substr(from, n);
    std::string masked = zPageMaskedForm(form, text.c_str());
    if (masked.size() == n)
        shown.replace(from, n, masked);
    else
        maskRange(shown, from, n);
}

// Where the value of the HubTX variable name lies among the n bytes of
// variables at from ("NAME=value&..."): [*begin, *end). False when absent.
bool variableValue(const std::string& shown, size_t from, size_t n, const std::string& name, size_t* begin,
                   size_t* end) {
    std::string key = name + "=";
    for (size_t at = from; at + key.size() <= from + n; at++) {
        if (shown.compare(at, key.size(), key) != 0 || (at > from && shown[at - 1] != '&')) continue;
        *begin = at + key.size();
        *end = *begin;
        while (*end < from + n && shown[*end] != '&') ++*end;
        return true;
    }
    return false;
}

// The values of the escaped Cookie header among the HubTX variables
// ("HTTP_COOKIE=a%3D1;%20b%3D2"): what follows each "%3D" up to its ";".
void maskCookieVariable(std::string& shown, size_t from, size_t n) {
    size_t begin, end;
    if (!variableValue(shown, from, n, "HTTP_COOKIE", &begin, &end)) return;
    bool inValue = false;
    for (size_t i = begin; i < end; i++) {
        if (shown[i] == ';')
            inValue = false;
        else if (inValue)
            shown[i] = '*';
        else if (shown.compare(i, 3, "%3D") == 0) {
            inValue = true;
            i += 2;
        }
    }
}

// The request's body, which ends the browser's variables and values of n
// bytes at from, when it is not form data (its CONTENT_TYPE variable says
// another type): shown as "*" whole, CONTENT_LENGTH bytes from the end.
void maskBodyOfAnotherType(std::string& shown, size_t from, size_t n) {
    size_t begin, end;
    if (!variableValue(shown, from, n, "CONTENT_TYPE", &begin, &end) ||
        zPageFormDataType(shown.data() + begin, end - begin))
        return;
    // No length, one that is not a length or one longer than what is there: all of it.
    size_t length = n;
    size_t given = 0;
    if (variableValue(shown, from, n, "CONTENT_LENGTH", &begin, &end) &&
        zPageContentLength(shown.substr(begin, end - begin).c_str(), n, &given) == 0)
        length = given;
    maskRange(shown, from + n - length, length);
}

// The form data that a HubTX variable carries escaped ("QUERY_STRING=a%3D1%26
// b%3D2"; in a URI, what follows its "?"), masked as the page form masks it:
// the escaped bytes of each masked character become "*".
void maskFormVariable(std::string& shown, size_t from, size_t n, const char* name, bool uri,
                      const ZpageTemplate* form) {
    size_t begin, end;
    if (!variableValue(shown, from, n, name, &begin, &end)) return;
    std::string plain;
    std::vector<size_t> at;   // where each character of plain starts in shown
    for (size_t i = begin; i < end;) {
        at.push_back(i);
        if (shown[i] == '%' && i + 2 < end && isxdigit(static_cast<unsigned char>(shown[i + 1])) &&
            isxdigit(static_cast<unsigned char>(shown[i + 2]))) {
            plain += static_cast<char>(std::stoi(shown.substr(i + 1, 2), nullptr, 16));
            i += 3;
        } else {
            plain += shown[i++];
        }
    }
    at.push_back(end);
    size_t start = 0;
    if (uri) {
        size_t query = plain.find('?');
        if (query == std::string::npos) return;
        start = query + 1;
    }
    std::string masked = zPageMaskedForm(form, plain.c_str() + start);
    if (masked.size() != plain.size() - start) {   // a zero byte: all of it
        maskRange(shown, at[start], end - at[start]);
        return;
    }
    for (size_t k = start; k < plain.size(); k++)
        if (masked[k - start] != plain[k]) shown.replace(at[k], at[k + 1] - at[k], at[k + 1] - at[k], '*');
}

// Screen data (the MCS header and the record) of n bytes at from: the
// password fields of the screen that the header names, or the whole record
// when that screen has no template.
void maskScreen(std::string& shown, size_t from, int n, bool posted) {
    if (n <= kMcsHeader) return;
    std::string name = shown.substr(from, 8);
    while (!name.empty() && (name.back() == ' ' || name.back() == 0)) name.pop_back();
    ZpageTemplate* ft = name.empty() ? nullptr : zwgw::ScreenTemplate(name);
    if (ft)
        zPageMaskScreen(ft, posted, &shown[from + kMcsHeader], n - kMcsHeader);
    else
        maskRange(shown, from + kMcsHeader, static_cast<size_t>(n - kMcsHeader));
}

void maskMcso(const CZwDtpPacket& packet, std::string& shown) {
    uint16_t fclass = packet.WordAt(40);
    if ((fclass != kScreenInput && fclass != kScreenOutput) || packet.WordAt(44) < 2) return;
    // The screen data is parameter 1 of screen input and output alike.
    TMcsInterface* mcs = CZwDtpPacket::TMcso::CreateMcsInterface(const_cast<CZwDtpPacket*>(&packet), 'I');
    unsigned short length = 0, type = 0;
    int offset = 0;
    bool found = false;
    try {
        found = mcs->GetParamInfo(1, length, type, offset);
    } catch (...) {
        mcs->ReleasePacketInterface();
        throw;
    }
    mcs->ReleasePacketInterface();
    if (found) maskScreen(shown, static_cast<size_t>(offset), length, fclass == kScreenInput);
}

void maskHubTxRead(const CZwDtpPacket& packet, std::string& shown) {
    int length[4];
    for (int i = 0; i < 4; i++) length[i] = packet.WordAt(56 + 2 * i);
    if (!length[0] && !length[1] && length[3] <= 1) return;
    // Text 1: the browser's variables and posted values; text 2: the URI;
    // then the form's data: all of the form the request posts.
    const ZpageTemplate* form = zwgw::RequestLastForm();
    int at = kHubTxTexts;
    if (length[0] > 0) {
        packet.Require(at, length[0]);
        maskFormText(shown, static_cast<size_t>(at), static_cast<size_t>(length[0] - 1), form);
        maskCookieVariable(shown, static_cast<size_t>(at), static_cast<size_t>(length[0] - 1));
        // A form sent with GET is in the request's query and URI as well.
        maskFormVariable(shown, static_cast<size_t>(at), static_cast<size_t>(length[0] - 1), "QUERY_STRING",
                         false, form);
        maskFormVariable(shown, static_cast<size_t>(at), static_cast<size_t>(length[0] - 1), "REQUEST_URI",
                         true, form);
        maskBodyOfAnotherType(shown, static_cast<size_t>(at), static_cast<size_t>(length[0] - 1));
    }
    at += length[0];
    if (length[1] > 0) {
        packet.Require(at, length[1]);
        size_t query = shown.find('?', static_cast<size_t>(at));
        size_t end = static_cast<size_t>(at + length[1] - 1);
        if (query < end) maskFormText(shown, query + 1, end - query - 1, form);
    }
    at += length[1] + length[2];
    if (length[3] > 1) {
        packet.Require(at, length[3] - 1);
        if (form)
            zPageMaskScreen(form, true, &shown[static_cast<size_t>(at)], length[3] - 1);
        else
            maskRange(shown, static_cast<size_t>(at), static_cast<size_t>(length[3] - 1));
    }
}

void maskHubTxSend(const CZwDtpPacket& packet, std::string& shown) {
    int header = packet.WordAt(60);
    int data = packet.WordAt(62);
    packet.Require(kHubTxTexts, header);
    std::string masked = zPageMaskedHeader(shown.data() + kHubTxTexts, header);
    shown.replace(kHubTxTexts, static_cast<size_t>(header), masked);
    // The page's data fills the form's template as a screen record fills a
    // screen's: its password fields, or all of it when the form has none.
    int at = kHubTxTexts + header + 1;
    packet.Require(at, data);
    const char* name = packet.DataAt(32, 24);
    std::string form(name, strnlen(name, 24));
    ZpageTemplate* ft = form.empty() ? nullptr : zwgw::ScreenTemplate(form);
    if (ft)
        zPageMaskScreen(ft, false, &shown[static_cast<size_t>(at)], data);
    else
        maskRange(shown, static_cast<size_t>(at), static_cast<size_t>(data));
}

// A run of exactly 32 hexadecimal digits: a browser session id.
void maskSessionIds(std::string& shown) {
    const size_t idLength = 32;
    size_t run = 0;
    for (size_t i = 0; i <= shown.size(); ++i) {
        if (i < shown.size() && isxdigit(static_cast<unsigned char>(shown[i]))) {
            ++run;
            continue;
        }
        // The two digits of a "%XX" escape in front are not part of it.
        size_t start = i - run;
        if (run >= 2 && start > 0 && shown[start - 1] == '%') run -= 2;
        if (run == idLength) shown.replace(i - idLength, idLength, idLength, '*');
        run = 0;
    }
}

}  // namespace

std::string zwgw::DtpMessageForLog(const char* data, int length) {
    std::string shown(data, static_cast<size_t>(length > 0 ? length : 0));
    if (shown.empty()) return shown;
    unsigned char cls = static_cast<unsigned char>(shown[0]);
    PacketCopy packet(data, length);
    try {
        if (cls == DTP_MCSO) maskMcso(*packet, shown);
        if (cls == DTP_HUBTXREAD) maskHubTxRead(*packet, shown);
        if (cls == DTP_HUBTXSEND) maskHubTxSend(*packet, shown);
    } catch (CZwPktException* e) {
        delete e;
        // A layout that breaks: what follows its fixed head is not shown.
        maskRange(shown, cls == DTP_MCSO ? 48 : kHubTxTexts, shown.size());
    }
    if (cls == DTP_HUBTXREAD || cls == DTP_HUBTXSEND) maskSessionIds(shown);
    return shown;
}
