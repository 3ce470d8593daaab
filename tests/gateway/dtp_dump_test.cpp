// The communication dump: what it shows of each kind of message, decided by
// the templates of the stores whatever the process has loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ZbParserIntegrator.h"
#include "gateway/dtp_protocol_dump.h"
#include "packet_test_util.h"
#include "zpage/settings.h"
#include "zpage/template.h"

namespace fs = std::filesystem;
using packet_test::D;
using packet_test::Mcso;
using packet_test::Param;
using packet_test::W;

namespace {

class DtpDump : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zwdumpXXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        fs::create_directory(dir_ + "/htx");
        // A screen and a HubTX form, each with a password input whose name
        // does not say so.
        std::ofstream(dir_ + "/htx/login.htx")
            << "<input name=\"user\"><input type=\"password\" name=\"field_010\">";
        std::ofstream(dir_ + "/htx/login.t3i")
            << "<records><record type=\"main\"><field name=\"user\" mask=\"X(6)\"/>"
               "<field name=\"field_010\" mask=\"X(9)\"/></record></records>";
        std::ofstream(dir_ + "/htx/form.htx")
            << "<input name=\"ITEM\"><input type=\"password\" name=\"PIN\">";
        std::ofstream(dir_ + "/htx/form.t3i")
            << "<records><record type=\"toweb\"><field name=\"T\" mask=\"X(2)\"/>"
               "<field name=\"PIN\" mask=\"X(4)\"/></record>"
               "<record type=\"fromweb\"><field name=\"ITEM\" mask=\"X(5)\"/>"
               "<field name=\"PIN\" mask=\"X(9)\"/></record></records>";
        zPageServerRoot(dir_.c_str());
        CZbParserIntegrator::SetRegularStorePath(dir_ + "/htx");
    }
    void TearDown() override {
        unsetenv("HTTP_COOKIE");
        zPageTemplateCache(0);   // empties the store, then the budget is back
        zPageTemplateCache(409600);
        CZbParserIntegrator::SetRegularStorePath("");
        zPageServerRoot("/usr/local/zatweb/");
        fs::remove_all(dir_);
    }
    static std::string Shown(const std::string& packet) {
        return zwgw::DtpMessageForLog(packet.data(), static_cast<int>(packet.size()));
    }
    // Screen data: the 20-byte MCS header naming the screen, then the record.
    static std::string Screen(const char* name, const std::string& record) {
        std::string header = std::string(name) + std::string(8 - strlen(name), ' ') + "    " + "  " +
                             W(unsigned(record.size())) + "  " + W(unsigned(record.size()));
        return header + record;
    }
    // A HubTX read for form: the browser's variables and values, the URI and
    // the form's data.
    static std::string HubTxRead(const std::string& form, const std::string& text1, const std::string& text2,
                                 const std::string& data) {
        return std::string{48, 0, 0, 0} + D(0x1001) + std::string(8, ' ') + D(0) + " " + std::string(3, '\0') +
               "SHOP    " + form + std::string(24 - form.size(), ' ') + W(unsigned(text1.size() + 1)) +
               W(unsigned(text2.size() + 1)) + W(0) + W(unsigned(data.size() + 1)) + text1 + '\0' + text2 +
               '\0' + data + '\0';
    }
    std::string dir_;
};

}  // namespace

// Screen input and output: the password field of the screen's template; a
// screen without template shows no record at all; a broken one nothing past
// its head.
TEST_F(DtpDump, ScreenDataOfPasswordFields) {
    ASSERT_EQ(zPageFindLoaded((dir_ + "/htx/login.htx").c_str()), nullptr);
    for (unsigned fclass : {139u, 129u}) {
        std::string screen = Screen("LOGIN", "GUEST FRESHPW42");
        std::string packet = Mcso(fclass, fclass == 139 ? 3 : 2, {Param(3, "PIB"), Param(3, screen)});
        std::string shown = Shown(packet);
        ASSERT_EQ(shown.size(), packet.size());
        EXPECT_EQ(shown.find("FRESHPW42"), std::string::npos) << fclass;
        EXPECT_NE(shown.find("LOGIN   "), std::string::npos) << fclass;
        EXPECT_NE(shown.find("GUEST *********"), std::string::npos) << fclass;
        EXPECT_EQ(shown.substr(0, 56), packet.substr(0, 56)) << fclass;
    }
    std::string unknown = Mcso(129, 2, {Param(3, "PIB"), Param(3, Screen("NEWSCR", "ABCDEF"))});
    EXPECT_EQ(Shown(unknown).substr(unknown.size() - 26), Screen("NEWSCR", "******").substr(0, 26));
    std::string broken = Mcso(129, 2, {Param(3, "PIB"), Param(3, Screen("LOGIN", "GUEST FRESHPW42"), 900)});
    std::string shown = Shown(broken);
    EXPECT_EQ(shown.substr(0, 48), broken.substr(0, 48));
    EXPECT_EQ(shown.substr(48), std::string(broken.size() - 48, '*'));
}

// A HubTX read sent for a posted form: the browser's cookie values, the
// posted password and its bytes in the form's data, a session id; a HubTX
// send: the host's Set-Cookie values and the password bytes of its page's
// data, all of its data for a form without template.
TEST_F(DtpDump, HubTxCookiesAndForms) {
    setenv("HTTP_COOKIE", "TRACKME=CK55SECRT; LAST_ZATWEB_FORM=form.htx", 1);
    std::string text1 = "HTTP_COOKIE=TRACKME%3DCK55SECRT;%20LAST_ZATWEB_FORM%3Dform.htx&HTTP_HOST=h&ITEM=abc&"
                        "PIN=HUBPW7777";
    std::string text2 = "/z?sid=0123456789abcdef0123456789abcdef&PIN=QUERYPW99";
    std::string data = "abc  HUBPW7777";
    std::string read = HubTxRead("FORM", text1, text2, data);
    std::string shown = Shown(read);
    ASSERT_EQ(shown.size(), read.size());
    for (const char* secret : {"CK55SECRT", "HUBPW7777", "QUERYPW99", "0123456789abcdef"})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << "\n" << shown;
    for (const char* kept : {"HTTP_COOKIE=TRACKME%3D*********;%20LAST_ZATWEB_FORM%3D********",
                             "&HTTP_HOST=h&ITEM=abc&PIN=*********", "&PIN=*********", "abc  *********"})
        EXPECT_NE(shown.find(kept), std::string::npos) << kept << "\n" << shown;

    std::string header = "Set-Cookie: HOSTKEY=HK66SECRT; path=/\r\n";
    auto send = [&](const char* form) {
        return std::string{49, 0, 0, 0} + D(7) + std::string(16, ' ') + "SHOP    " + form +
               std::string(28 - strlen(form), '\0') + W(unsigned(header.size())) + W(6) + header + " " +
               "OKK3J8";
    };
    shown = Shown(send("FORM"));
    EXPECT_EQ(shown.find("HK66SECRT"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Set-Cookie: HOSTKEY=*********; path=/\r\n OK****"), std::string::npos) << shown;
    shown = Shown(send("NOFORM"));
    EXPECT_NE(shown.find("path=/\r\n ******"), std::string::npos) << shown;
}

// A HubTX read for a form whose password input comes from its processed
// include, sent with GET and posted: the password is masked wherever the read
// carries it (the values, the query and URI among the browser's variables,
// the URI, the form's data), by the form the cookie names, loaded with its
// include for the purpose.
TEST_F(DtpDump, HubTxFormWithItsPasswordInAnInclude) {
    std::ofstream(dir_ + "/htx/pinpart.htx") << "<input type=\"password\" name=\"PIN\">";
    std::ofstream(dir_ + "/htx/incform.htx")
        << "<input name=\"ITEM\"><!--#INCLUDE FILE=\"" << dir_ << "/htx/pinpart.htx\"-->";
    std::ofstream(dir_ + "/htx/incform.t3i")
        << "<records><record type=\"fromweb\"><field name=\"ITEM\" mask=\"X(5)\"/>"
           "<field name=\"PIN\" mask=\"X(9)\"/></record></records>";
    setenv("HTTP_COOKIE", "LAST_ZATWEB_FORM=incform.htx", 1);
    std::string text1 = "QUERY_STRING=t%3DHUBINC%26ITEM%3Dabc%26PIN%3DQ7X%25PW888&"
                        "REQUEST_URI=/zatweb%3Ft%3DHUBINC%26ITEM%3Dabc%26PIN%3DQ7X%25PW888&"
                        "ITEM=abc&PIN=Q7X%PW888";
    std::string text2 = "/zatweb?t=HUBINC&ITEM=abc&PIN=Q7X%PW888";
    std::string data = "abc  Q7X%PW888";
    std::string read = HubTxRead("INCFORM", text1, text2, data);
    ASSERT_EQ(zPageFindLoaded((dir_ + "/htx/pinpart.htx").c_str()), nullptr);
    std::string shown = Shown(read);
    ASSERT_EQ(shown.size(), read.size());
    for (const char* secret : {"PW888", "Q7X%"}) EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    for (const char* kept : {"QUERY_STRING=t%3DHUBINC%26ITEM%3Dabc%26PIN%3D***********&",
                             "REQUEST_URI=/zatweb%3Ft%3DHUBINC%26ITEM%3Dabc%26PIN%3D***********&",
                             "&ITEM=abc&PIN=*********", "/zatweb?t=HUBINC&ITEM=abc&PIN=*********",
                             "abc  *********"})
        EXPECT_NE(shown.find(kept), std::string::npos) << kept << "\n" << shown;
}

// A HubTX read for a form posted as multipart/form-data or text/plain: the
// body, which ends the browser's values, is not form data and shows as "*"
// whole, the browser's variables and the query before it as they are; a
// body of form data is masked by name.
TEST_F(DtpDump, HubTxBodyOfAnotherType) {
    setenv("HTTP_COOKIE", "LAST_ZATWEB_FORM=form.htx", 1);
    const std::string multipart = "--b7\r\nContent-Disposition: form-data; name=\"PIN\"\r\n\r\nMPW4711\r\n--b7--\r\n";
    const std::string plain = "ITEM=abc\r\nPIN=TPW4711\r\n";
    struct Case { std::string type; std::string body; bool whole; };
    const Case cases[] = {
        {"multipart/form-data; boundary=b7", multipart, true},
        {"Multipart/Form-Data;boundary=b7", multipart, true},
        {"text/plain", plain, true},
        {"application/x-www-form-urlencoded; charset=windows-1252", "ITEM=abc&PIN=UPW4711", false},
    };
    for (const Case& c : cases) {
        std::string type = c.type;
        for (size_t at; (at = type.find('=')) != std::string::npos;) type.replace(at, 1, "%3D");
        std::string head = "CONTENT_LENGTH=" + std::to_string(c.body.size()) + "&CONTENT_TYPE=" + type +
                           "&QUERY_STRING=t%3DSHOP&t=SHOP&";
        std::string read = HubTxRead("FORM", head + c.body, "/z?t=SHOP", "");
        std::string shown = Shown(read);
        ASSERT_EQ(shown.size(), read.size());
        for (const char* secret : {"PW4711"}) EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
        std::string body = c.whole ? std::string(c.body.size(), '*') : "ITEM=abc&PIN=*******";
        EXPECT_NE(shown.find(head + body + '\0'), std::string::npos) << c.type << "\n" << shown;
    }
}
