#include "intake/SubmissionHandler.h"

#include <limits>
#include <memory>
#include <utility>

#include "intake/TableUse.h"
#include "middleware/CVXML.h"
#include "middleware/CVane.h"
#include "platform/Failure.h"
#include "storage/ApplicationNumber.h"
#include "storage/CVConnection.h"

namespace {

constexpr int32_t kAccepted = -1;
constexpr int32_t kNoNumber = 1;
constexpr int32_t kUnknownType = 6;
constexpr int32_t kNoDocument = 7;

constexpr const char* kAcceptedTypes[] = {
    "CVSAPApplication1_0",
    "CVSAPBuildingNotice1_0",
    "CVSAPRegularisationCertificate1_0",
    "CVSAPReplacementDoorsAndWindows1_0",
};

constexpr const char* kCounterKey = "Counter";
constexpr int32_t kCounterField = 1;

bool IsAcceptedType(const std::string& typeName) {
    for (const char* accepted : kAcceptedTypes)
        if (typeName == accepted) return true;
    return false;
}

// The counter as ApplicationNumber reads it; anything else is refused: the counter is the
// department's, and guessing at a damaged value could issue a number twice. A negative counter
// would give numbers such as "BCUID--4", which are no application numbers.
int64_t ReadCounter(const std::string& text) {
    if (const std::optional<int64_t> value = cvb::CounterValue(text)) return *value;
    throw Failure(
        kFailureInvalidArgument, "NextUniqueID",
        "the application number counter holds \"" + text + "\", which is not a whole number");
}

int64_t NextValue(const std::string& text) {
    int64_t value = ReadCounter(text);
    if (value == std::numeric_limits<int64_t>::max())
        throw Failure(kFailureOverflow, "NextUniqueID",
                      "the application number counter is at its maximum");
    return value + 1;
}

// One accepted delivery's counter and row commit together (joined commits, CVConnection.h): on
// every path through it the join ends, a counter no row joined committed alone, before the answer.
struct JoinEnd {
    CVConnection& connection;
    ~JoinEnd() { connection.EndJoin(); }
};

}  // namespace

SubmissionHandler::SubmissionHandler(CVConnection& connection, StatusLine showStatus,
                                     cvb::Clock clock)
    : m_objConnection(connection),
      ShowStatus(std::move(showStatus)),
      m_clock(std::move(clock)),
      m_batch(CommitBatch::Make(connection, ShowStatus)) {}

SubmissionHandler::~SubmissionHandler() {
    Settle();
}

void SubmissionHandler::Redelivery(RedeliverySettings settings, DeliverySource delivery) {
    m_keys = std::make_unique<DeliveryKeys>(m_objConnection, settings, m_clock);
    m_delivery = std::move(delivery);
}

void SubmissionHandler::m_objCVane_DataRead(CVXML& r_objCVXML, int32_t v_lngRequest,
                                            int32_t& r_lngCVaneResult) {
    m_objCVane_DataRead(r_objCVXML, v_lngRequest, r_lngCVaneResult, m_queue.get());
}

void SubmissionHandler::m_objCVane_DataRead(CVXML& r_objCVXML, int32_t v_lngRequest,
                                            int32_t& r_lngCVaneResult, DeliveryQueue* queue) {
    m_batch->Begin(queue);
    std::string stored;
    bool replayed = false;
    std::optional<std::string> status =
        Handle(r_objCVXML, v_lngRequest, r_lngCVaneResult, stored, replayed);
    const std::string unconfirmed = m_batch->End(stored, replayed, r_lngCVaneResult);
    if (!unconfirmed.empty())
        status = status && !status->empty() ? *status + "; " + unconfirmed : unconfirmed;
    m_storedLast = !stored.empty() && !replayed && r_lngCVaneResult == kAccepted;
    if (status) ShowStatus(*status);
    PruneLater();
}

namespace {
constexpr int64_t kPruneBatch = 200;
constexpr auto kPruneEvery = std::chrono::hours(1);
}  // namespace

void SubmissionHandler::PruneLater() {
    if (!m_keys || !m_queue) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextPrune) return;
    m_nextPrune = now + kPruneEvery;
    QueuePrune();
}

void SubmissionHandler::QueuePrune() {
    m_queue->Later([this, alive = std::weak_ptr<int>(m_alive)] {
        if (!alive.expired()) PruneSome();
    });
}

void SubmissionHandler::PruneSome() {
    int64_t deleted = 0;
    try {
        deleted = m_keys->PruneSome(kPruneBatch);
    } catch (const std::exception&) {
        return;  // tried again an hour later: forgetting may wait
    }
    if (deleted < kPruneBatch) return;
    QueuePrune();
}

void SubmissionHandler::Settle() {
    const std::string unconfirmed = m_batch->Settle();
    if (!unconfirmed.empty()) ShowStatus(unconfirmed);
}

bool SubmissionHandler::Redelivered(CVXML& r_objCVXML, int32_t& r_lngCVaneResult,
                                    std::string& number, std::string& status) {
    if (!m_keys) return false;
    CVaneDelivery* delivery = m_delivery ? m_delivery() : nullptr;
    if (!delivery) return false;
    DeliveryKeys::Decision decision = m_keys->Before(delivery->idempotencyKey, delivery->digest);
    switch (decision.verdict) {
        case DeliveryKeys::Verdict::Fresh:
            return false;
        case DeliveryKeys::Verdict::Replay:
            // The answer is the first one's: its number, and the document as it was stored.
            r_objCVXML.LoadXML(std::move(decision.document));
            r_lngCVaneResult = kAccepted;
            number = decision.number;
            return true;
        case DeliveryKeys::Verdict::Conflict:
            delivery->refusal = 422;
            delivery->refusalText = "the Idempotency-Key was used for another document";
            status = "Delivery refused: its Idempotency-Key was used for another document";
            return true;
        case DeliveryKeys::Verdict::Busy:
            r_lngCVaneResult = kNoNumber;
            status =
                "Submission not recorded: a delivery with the same Idempotency-Key is still "
                "being handled";
            return true;
    }
    return false;
}

std::optional<std::string> SubmissionHandler::Handle(CVXML& r_objCVXML, int32_t v_lngRequest,
                                                     int32_t& r_lngCVaneResult, std::string& stored,
                                                     bool& replayed) {
    if (r_lngCVaneResult == kAccepted) return std::nullopt;

    std::string status;
    if (r_objCVXML.Status() != CVXML::kLoaded) {
        r_lngCVaneResult = kNoDocument;
        status = "CVXML data not set";
    } else {
        const std::string typeName = r_objCVXML.TypeName();
        if (!IsSAPDocument(typeName)) {
            // Not ours: the result stays as it came in and the status line is cleared.
        } else if (v_lngRequest != 1) {
            status = "Unrecognised request Request ID =" + std::to_string(v_lngRequest);
        } else {
            try {
                std::string replayedNumber;
                if (Redelivered(r_objCVXML, r_lngCVaneResult, replayedNumber, status)) {
                    stored = replayedNumber;
                    replayed = !replayedNumber.empty();
                    return status;
                }
                // Only a number that a row will take shares the row's commit; one spent on an
                // unknown type commits on its own, as before.
                const bool accepted = IsAcceptedType(typeName);
                JoinEnd joined{m_objConnection};
                // DrawNumber() gives a number or throws: a delivery never goes unnumbered
                // without the failure's reason (below).
                const std::string uniqueId =
                    DrawNumber(m_batch->Durability(kCounterTable, accepted));
                if (accepted) {
                    r_lngCVaneResult = kAccepted;
                    const int32_t appNo = r_objCVXML.FindNode("APPNO");
                    // The middleware's own complaint ("node handle 0 ...") would mean nothing
                    // to an operator.
                    if (appNo == 0)
                        throw Failure(kFailureInvalidArgument, "SubmissionHandler",
                                      "the document has no APPNO element");
                    r_objCVXML.SetNodeText(appNo, uniqueId);
                    StoreRow(uniqueId, typeName, r_objCVXML,
                             m_batch->Durability(kSubmissionTable, false));
                    stored = uniqueId;
                } else {
                    r_lngCVaneResult = kUnknownType;
                    status = "Unknown Application Type, Type =" + typeName;
                }
            } catch (const std::exception& failure) {
                // Nothing was stored: answering -1 here would tell the middleware a lost
                // submission had been recorded. A Failure's what() is its description.
                r_lngCVaneResult = kNoNumber;
                status = std::string("Submission not recorded: ") + failure.what();
            }
            // A key claimed for a delivery that stored nothing is free again.
            if (m_keys) m_keys->Finish(!stored.empty() && !replayed);
        }
    }
    return status;
}

bool SubmissionHandler::IsSAPDocument(const std::string& v_strTypeName) {
    return v_strTypeName.compare(0, 5, "CVSAP") == 0;
}

std::string SubmissionHandler::NextUniqueID() {
    return DrawNumber(m_batch->Durability(kCounterTable, false));
}

void SubmissionHandler::RecordApplication(const std::string& v_strUniqueID,
                                          const std::string& v_strAppType, CVXML& r_objCVXML) {
    StoreRow(v_strUniqueID, v_strAppType, r_objCVXML, m_batch->Durability(kSubmissionTable, false));
}

std::string SubmissionHandler::DrawNumber(CommitDurability durability) {
    TableUse counter{m_objConnection.OpenTable(kCounterTable, durability)};
    counter->OpenRecord(kCounterKey, 0, "");

    std::string number;
    if (counter->GetField(kCounterField).empty()) {
        counter->SetField(kCounterField, "0");
        number = cvb::kFirstApplicationNumber;
    } else {
        number = cvb::PrefixedApplicationNumber(NextValue(counter->GetField(kCounterField)));
    }
    counter->SetField(kCounterField, cvb::CounterText(NextValue(counter->GetField(kCounterField))));
    counter->Save("");
    return number;
}

void SubmissionHandler::StoreRow(const std::string& v_strUniqueID, const std::string& v_strAppType,
                                 CVXML& r_objCVXML, CommitDurability durability) {
    TableUse submissions{m_objConnection.OpenTable(kSubmissionTable, durability)};
    submissions->OpenRecord(v_strUniqueID, 0, "");
    // A counter that was reset or edited can hand out a number again; the stored submission
    // under it is the department's record and is never overwritten (where the engine took the
    // row as new without a look-up, its unique key refuses it at Save(): "is already stored").
    if (submissions->RecordExists())
        throw Failure(kFailureInvalidArgument, "RecordApplication",
                      "application number " + v_strUniqueID + " is already stored");

    submissions->SetFieldByName("SAPID", v_strUniqueID);
    submissions->SetFieldByName("MISRef", "");
    submissions->SetFieldByName("SAPXML", r_objCVXML.XMLText());
    // The short date of the locale in force (LC_TIME), as the department's records hold it.
    submissions->SetFieldByName("DateAccepted", cvb::ShortDate(m_clock()));
    submissions->SetFieldByName("AppType", v_strAppType);
    // The record of the delivery's key, in the row's transaction: both are stored, or neither.
    if (m_keys) m_keys->Record(v_strUniqueID);
    submissions->Save("");
}
