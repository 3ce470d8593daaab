// The request loop against the simulated session server: what a request
// names reaches the host's program start, or is refused before the host is
// contacted.
#include <string>

#include "ZwApp.h"
#include "protocol_test_env.h"
#include "tests/support/fcgi_capture.h"

namespace {

using protocol_test::ProtocolTest;
using protocol_test::Serve;

// A transaction's NAME is the key a browser asks for, of any length; the
// program start carries its entry's ID, 8 characters wide. A name no entry
// has travels itself, so it must fit. Every route that names a transaction:
// the request variable, the URL's last segment, an application group's
// default.
TEST_F(ProtocolTest, TransactionNamesOfAnyLengthStartTheirEntrysId) {
    auto& sim = StartSim();
    Scenario("CUST", "answer\n  end \" \"\n");
    CZwApp app;
    StartWorker(app, "<Locap NAME=\"SIM1\" ADDRESS=\"127.0.0.1\" PORT=\"" + std::to_string(sim.Port()) +
                         "\" DEFAULT=\"yes\"/>"
                         "<Transaction NAME=\"Customers\" ID=\"cust\"/>"
                         "<Transaction NAME=\"ORDERS\" ID=\"ORDERSLONG\"/>"
                         "<AppGroup URL=\"/shop/\" NAME=\"shop\"/>"
                         "<AppGroup URL=\"/cust/\" NAME=\"cust\" TRANSACTION=\"customers\"/>"
                         "<AppGroup URL=\"/nosuch/\" NAME=\"nosuch\" TRANSACTION=\"NOSUCHNAME\"/>");
    ASSERT_FALSE(HasFatalFailure());

    // started: the transaction field of the program start; empty: refused
    // with -7 and nothing sent to the host.
    struct Case { const char* path; const char* query; const char* started; };
    const Case cases[] = {
        {"/zatweb", "pib.transaction=customers", "CUST    "},
        {"/shop/customers", "", "CUST    "},
        {"/cust/", "", "CUST    "},
        {"/zatweb", "pib.transaction=short", "SHORT   "},     // no entry: the name itself
        {"/shop/short", "", "SHORT   "},
        {"/zatweb", "pib.transaction=nosuchname", ""},       // no entry, longer than 8
        {"/shop/nosuchname", "", ""},
        {"/nosuch/", "", ""},
        {"/zatweb", "pib.transaction=orders", ""},           // an entry whose ID is longer than 8
        {"/zatweb", "pib.transaction=cust%2Bomers", ""},     // no name characters, as before
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + "?" + c.query);
        std::string before = sim.Log();
        ASSERT_TRUE(Serve(app, c.path, c.query));
        std::string answer = fcgicap::output();
        // The server records a packet before it answers it: what the
        // request sent and waited for is in the record by now.
        std::string sent = sim.Log().substr(before.size());
        if (c.started[0]) {
            EXPECT_NE(std::string::npos, sent.find(std::string("trans=\"") + c.started + "\"")) << sent;
            EXPECT_EQ(std::string::npos, answer.find("code -7")) << answer;
        } else {
            EXPECT_NE(std::string::npos, answer.find("Status: 400 Bad Request\r\n")) << answer;
            EXPECT_NE(std::string::npos, answer.find("ended with code -7</p>")) << answer;
            // (The CLOSE of the session the case before ended may come
            // in meanwhile.)
            for (const char* packet : {" Open ", " PRST "}) EXPECT_EQ(std::string::npos, sent.find(packet)) << sent;
        }
    }
}

}  // namespace
