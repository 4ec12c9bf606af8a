#pragma once
// The admin endpoint: a small HTTP/1.1 responder on the event loop, on a TCP address or a Unix
// socket of its own (never the relay's port, so a health check uses none of the relay's accept
// slots). One request per connection, answered and closed. Every client is bounded: a request of
// at most kMaxRequestBytes, the whole exchange within a deadline, and at most a fixed number of
// clients at once. A request head must come within a second (a slow one is answered 408); when
// every place is taken, the oldest client still sending its request gives way to the newcomer, so
// that clients trickling their requests cannot keep a health check out.

#include "host/admin/AdminDeadlines.h"
#include "host/admin/HttpRequest.h"
#include "host/admin/RequestPacer.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct AdminLimits {
    size_t m_nMaxRequestBytes = 8192; // a GET with its headers is a few hundred bytes
    int m_nDeadlineMs = 5000;         // to send the request and take the answer
    // To send the request head: a probe sends it at once, so a second is ample even on a loaded
    // machine, and a client that takes longer is holding a place rather than asking.
    int m_nHeadDeadlineMs = 1000;
    size_t m_nMaxClients = 16; // scrapers and probes; more at once is a flood
    // Answers of paced paths (all but the unpaced ones) a second, and at once: a scraper asks every
    // few seconds, an operator now and then; a client asking without pause gets its answers at
    // this rate and no faster, and the loop stays the sessions'.
    double m_dPacedPerSecond = 50;
    double m_dPacedBurst = 25;
};

struct AdminResponse {
    int m_nStatus = 200;
    std::string m_strContentType = "text/plain; charset=utf-8";
    std::string m_strBody;
};

class CAdminServer {
public:
    // Called on the event loop's thread for a GET or HEAD of the path.
    using Handler = std::function<AdminResponse(const std::string& strPath)>;

    // unpaced: the paths answered at once, whatever the pace (a health check is cheap, and a load
    // balancer must not take a relay out because others asked for its status).
    explicit CAdminServer(Handler handler, AdminLimits limits = {}, std::vector<std::string> unpaced = {});
    ~CAdminServer();
    CAdminServer(const CAdminServer&) = delete;
    CAdminServer& operator=(const CAdminServer&) = delete;

    // strWhere: "ADDR:PORT" (IPv4, "[IPv6]", or "localhost"; port 0 picks a free one) or
    // "unix:PATH" (a socket file left over by an earlier run is replaced; one that another process
    // still answers on, or anything else at the path, is not). On failure strError says why.
    bool Listen(const std::string& strWhere, std::string& strError);
    void Close();
    uint16_t Port() const { return m_nPort; }
    size_t ClientCount() const { return m_clients.size(); }

private:
    struct Client {
        int m_nFd = -1;
        CHttpRequest m_request;
        std::string m_strOut;
        size_t m_nSent = 0;
        std::unique_ptr<QSocketNotifier> m_pRead;
        std::unique_ptr<QSocketNotifier> m_pWrite;
        explicit Client(size_t nMaxBytes) : m_request(nMaxBytes) {}
    };

    void OnAcceptable();
    void OnReadable(int nFd);
    // What the client has sent so far, into its request; false when it closed or failed.
    bool Receive(Client& client);
    // Acts on the request as far as it has come.
    void Proceed(Client& client);
    // Answers and closes a client that has no place; false when its request is not one for that.
    bool AnswerWithoutPlace(Client& client);
    void OnWritable(int nFd);
    void Answer(Client& client, const AdminResponse& response, bool bHead);
    void Drop(int nFd);
    void OnDeadline();
    void ArmDeadline();
    void Respond(Client& client);
    void OnPaceTurn();

    Handler m_handler;
    AdminLimits m_limits;
    int m_nListenFd = -1;
    uint16_t m_nPort = 0;
    std::string m_strUnixPath;
    dev_t m_nUnixDevice = 0; // the socket file we made, so that only it is removed
    ino_t m_nUnixInode = 0;
    std::unique_ptr<QSocketNotifier> m_pAcceptNotifier;
    std::map<int, std::unique_ptr<Client>> m_clients;
    CAdminDeadlines m_deadlines;
    QTimer m_deadlineTimer; // at the earliest deadline of any client
    std::vector<std::string> m_unpaced;
    CRequestPacer m_pacer;
    std::deque<int> m_waiting; // complete requests of paced paths waiting their turn, oldest first
    QTimer m_paceTimer;        // at the next turn while any wait
    // Dropped inside their own notifications: released once the loop is back.
    std::vector<std::unique_ptr<Client>> m_retired;
    QTimer m_releaseRetired;
    QTimer m_acceptRetry; // accepting again after descriptors ran out
};

const char* HttpReason(int nStatus);
