/*
 * Words the facts about one selected server binding as lines of text and keeps the pane showing
 * them current. Show starts a selection: it resets the facts, reads the tree's marks, draws,
 * starts the timer and asks for a look-up. The look-up runs as a job on the naming thread and its
 * answer comes back through OnAnswer, while the timer redraws and asks again. A non-empty m_names
 * means that something is selected, and m_selection tells the answer for the present selection
 * from a late one.
 */
#include "ServerInformation.h"

#include "CountText.h"
#include "ExceptionText.h"
#include "NamingPoll.h"
#include "NamingTree.h"
#include "NetworkSide.h"
#include "Pollers.h"
#include "ReportedFailures.h"
#include "ServerPane.h"
#include "call_failure.h"

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTreeWidgetItem>

#include <algorithm>
#include <utility>

namespace {

QString ClockText(const QDateTime& time) { return time.toString(QStringLiteral("HH:mm:ss")); }

// Text from the reference or a peer: it may hold anything, and each fact keeps its line.
QString Shown(const QString& text) {
  // A run of line breaks becomes one space, so "a\r\n\nb" reads "a b"; breaks at either end vanish
  // because empty parts are skipped.
  static const QRegularExpression breaks(QStringLiteral("[\\r\\n]+"));
  return EchoText(text.split(breaks, Qt::SkipEmptyParts).join(QLatin1Char(' ')));
}

QString Shown(const std::string& text) { return Shown(QString::fromStdString(text)); }


// A code set without a name is shown by its number, padded to eight hex digits: 0x10020 reads
// 0x00010020.
QString CodeSetText(std::uint32_t codeset) {
  const QString hex = QStringLiteral("0x%1").arg(codeset, 8, 16, QLatin1Char('0'));
  const QString name = QString::fromLatin1(CORBA::IT_codeset_name(codeset));
  return name.isEmpty() ? hex : name;
}

// A reference may list any number of addresses and code sets: the pane names a few.
constexpr std::size_t kMostNamed = 8;

// With ten conversions the text names the first eight and ends in "2 more"; with none it is the
// native code set alone.
QString CodeSetListText(std::uint32_t native, const std::vector<std::uint32_t>& conversions) {
  QString text = CodeSetText(native);
  if (conversions.empty())
    return text;
  QStringList others;
  for (std::size_t i = 0; i < conversions.size() && i < kMostNamed; ++i)
    others << CodeSetText(conversions[i]);
  if (conversions.size() > kMostNamed)
    others << QStringLiteral("%1 more").arg(conversions.size() - kMostNamed);
  return text + QStringLiteral(" (converts to ") + others.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// Short times keep one decimal and longer ones are rounded: 1234 microseconds read "1.2 ms", 12600
// read "13 ms".
QString RoundTripText(std::chrono::microseconds roundTrip) {
  const double ms = static_cast<double>(roundTrip.count()) / 1000.0;
  return ms < 10 ? QStringLiteral("%1 ms").arg(ms, 0, 'f', 1) : QStringLiteral("%1 ms").arg(qRound(ms));
}

// An invalid time stands for "not known" and must not win as the earliest, so the other one is
// returned; the result is invalid only when both are.
QDateTime Earliest(const QDateTime& a, const QDateTime& b) {
  if (!a.isValid())
    return b;
  if (!b.isValid())
    return a;
  return std::min(a, b);
}

// The details (GIOP version, code sets, object key, ORB type) come from the first internet profile
// alone. Further profiles add just their address and GIOP version.
void AddReference(const CORBA::IT_ReferenceFacts& reference, QStringList& lines) {
  if (reference.iiop.empty()) {
    lines << QStringLiteral("Host: none (the reference has no internet profile)");
  } else {
    const CORBA::IT_ReferenceProfile& p = reference.iiop.front();
    lines << QStringLiteral("Host: ") + Shown(p.address.host);
    lines << QStringLiteral("Port: %1").arg(int(p.address.port));
    QStringList also;
    for (const auto& alternate : p.alternates)
      also << ReferenceAddressText(alternate);
    for (std::size_t i = 1; i < reference.iiop.size(); ++i)
      also << QStringLiteral("%1 (GIOP %2.%3)")
                  .arg(ReferenceAddressText(reference.iiop[i].address))
                  .arg(int(reference.iiop[i].giop_major))
                  .arg(int(reference.iiop[i].giop_minor));
    // Alternate addresses and further profiles share one limit: three alternates and seven more
    // profiles make ten, of which the three and the first five profiles are named and two are
    // counted.
    for (qsizetype i = 0; i < also.size() && i < qsizetype(kMostNamed); ++i)
      lines << QStringLiteral("Also at: ") + also[i];
    if (also.size() > qsizetype(kMostNamed))
      lines << QStringLiteral("Also at: ") + CountText(also.size() - qsizetype(kMostNamed), QStringLiteral("more address"), QStringLiteral("more addresses"));
    lines << QStringLiteral("GIOP version: %1.%2").arg(int(p.giop_major)).arg(int(p.giop_minor));
    if (p.code_sets) {
      lines << QStringLiteral("Code set for text: ") +
                   CodeSetListText(p.code_sets->native_char, p.code_sets->conversion_char);
      lines << QStringLiteral("Code set for wide text: ") +
                   CodeSetListText(p.code_sets->native_wchar, p.code_sets->conversion_wchar);
    } else {
      lines << QStringLiteral("Code sets: none published (text travels as ISO 8859-1)");
    }
    lines << QStringLiteral("Object key: %1 bytes").arg(p.key_length);
    if (p.orb_type)
      lines << QStringLiteral("ORB type: 0x%1").arg(*p.orb_type, 8, 16, QLatin1Char('0'));
  }
  lines << QStringLiteral("Type: ") +
               (reference.type_id.empty() ? QStringLiteral("none given") : Shown(reference.type_id));
  if (reference.other_profiles > 0)
    lines << QStringLiteral("Other profiles: %1 (not read)").arg(reference.other_profiles);
}

}  // namespace

// Reads nothing but the facts, so the caller must bring them up to date first. The order of the
// lines is fixed: whether it answers, the reference, the naming walk, the session.
QStringList ServerInformationLines(const ServerInformationFacts& facts) {
  QStringList lines;
  const BindingProbe* probe = facts.probe ? &*facts.probe : nullptr;
  if (!probe)
    lines << QStringLiteral("Getting server information...");

  // Whether it answers: the newer of the look-up's answer and the walk's check.
  const QDateTime silentSince = Earliest(facts.deadInTree ? facts.deadSince : QDateTime(), facts.silentSince);
  // Silence needs a reference that was read. When the name itself could not be resolved, nobody
  // asked the server, so that look-up gives no "Answers" line, only "Reference: not read" below.
  const bool lookedUpSilent = probe && probe->resolved && !probe->answered;
  // The walk's finding overrules the look-up only when it is strictly newer. Dead since 10:00:05
  // against an answer at 10:00:03 reads "no"; dead since 10:00:01 against that same answer reads
  // "yes".
  const bool foundDeadSince = facts.deadInTree && (!probe || facts.deadSince > facts.probedAt);
  if (probe && probe->answered && !foundDeadSince) {
    if (probe->exists)
      lines << QStringLiteral("Answers: yes, in %1 (at %2)").arg(RoundTripText(probe->roundTrip), ClockText(facts.probedAt));
    else
      lines << QStringLiteral("Answers: its server does, but says the object no longer exists (at %1)")
                   .arg(ClockText(facts.probedAt));
  } else if (lookedUpSilent || facts.deadInTree) {
    // The start of the silence is the earlier of both sources: found dead at 10:00:05 but silent
    // to a look-up since 10:00:02 reads "since 10:00:02".
    QString line = QStringLiteral("Answers: no, since %1").arg(ClockText(silentSince));
    if (lookedUpSilent)
      line += QStringLiteral(" (last asked at %1)").arg(ClockText(facts.probedAt));
    lines << line;
    // Only the look-up's failure goes here; the walk's own failure follows on the line for its
    // check.
    if (lookedUpSilent)
      lines << QStringLiteral("Failure: ") + Shown(probe->failure);
  }

  if (probe && probe->resolved)
    AddReference(probe->reference, lines);
  else if (probe)
    lines << QStringLiteral("Reference: not read (at %1): %2")
                 .arg(ClockText(facts.probedAt), Shown(probe->resolveFailure));

  // A binding that has left the tree gets neither a walk time nor a result of the walk's check,
  // whatever else the facts hold.
  if (!facts.listed) {
    lines << QStringLiteral("Naming walk: no longer lists it");
  } else {
    QString walk = facts.lastListed.isEmpty() ? QStringLiteral("Naming walk: listed it")
                                              : QStringLiteral("Naming walk: last listed the service at ") + facts.lastListed;
    if (facts.namingOutage)
      walk += QStringLiteral(" (the naming service does not answer now)");
    lines << walk;
    if (facts.deadInTree)
      lines << QStringLiteral("Naming walk's check: failed since %1: %2")
                   .arg(ClockText(facts.deadSince), Shown(facts.deadFailure));
  }

  switch (facts.session) {
  case ServerInformationFacts::Session::Connected:
    lines << QStringLiteral("Session in this window: connected");
    break;
  case ServerInformationFacts::Session::Lost:
    lines << QStringLiteral("Session in this window: the connection was lost; Disconnect lets it go");
    break;
  case ServerInformationFacts::Session::OtherServer:
    lines << QStringLiteral("Session in this window: none (connected to '%1')").arg(Shown(facts.otherServer));
    break;
  case ServerInformationFacts::Session::None:
    lines << QStringLiteral("Session in this window: none");
    break;
  }
  return lines;
}

// The timer is set up here but not started: until Show is called nothing is drawn or asked.
CServerInformation::CServerInformation(QPlainTextEdit& pane, CNetworkSide& side, const CPollers& pollers,
                                       const CServerPane& server)
    : m_pane(pane), m_side(side), m_pollers(pollers), m_server(server) {
  m_timer.setInterval(kRedrawPeriod);
  connect(&m_timer, &QTimer::timeout, this, [this] {
    // Looked up again only while the pollers poll: Pause means the network is left alone.
    // A binding the walk finds dead is checked by every walk: asking it again as well
    // would only hold the naming thread for a time-out more.
    if (m_pollers.IsRunning() && !m_facts.deadInTree && !m_asking &&
        std::chrono::steady_clock::now() - m_lastAnswer >= kAskPeriod)
      Ask();
    Redraw();
  });
}

CServerInformation::~CServerInformation() = default;

// The order matters. The facts are emptied before ReadTree fills in the tree's part, and the first
// Redraw comes before the look-up, so the pane has text while the network is still being asked.
void CServerInformation::Show(const QTreeWidgetItem& item, const QString& host) {
  m_names = CNamingTree::PathOf(&item);
  m_host = host;
  // From here on an answer still under way for the earlier binding no longer matches and is
  // dropped by OnAnswer.
  ++m_selection;
  m_facts = ServerInformationFacts{};
  ReadTree(&item);
  Redraw();
  m_timer.start();
  // Does nothing while an earlier binding's look-up is under way; the end of that job then asks
  // for this one.
  Ask();
}

// Empty names make Ask, Redraw and TreeRefreshed return at once, and the new selection number
// discards an answer still to come. The pane's text is not touched.
void CServerInformation::Clear() {
  m_names.clear();
  ++m_selection;
  m_timer.stop();
}

// The selection is cleared before the note is appended, since a later Redraw would replace the
// whole text and the note with it. A second call finds no names and adds no second note.
void CServerInformation::Leave() {
  if (m_names.empty())
    return;
  Clear();
  m_pane.appendPlainText(QStringLiteral("Not updated since %1: the binding is no longer selected.")
                             .arg(ClockText(QDateTime::currentDateTime())));
}

// Only the tree's part of the facts is replaced; the last look-up stays, and no new one is started
// from here.
void CServerInformation::TreeRefreshed(const QTreeWidgetItem* item) {
  if (m_names.empty())
    return;
  ReadTree(item);
  Redraw();
}

void CServerInformation::ReadTree(const QTreeWidgetItem* item) {
  m_facts.listed = item != nullptr;
  m_facts.deadInTree = CNamingTree::IsDeadServer(item);
  // The failure is emptied when the binding is not dead, so that of an earlier check does not
  // linger.
  m_facts.deadFailure = m_facts.deadInTree ? CNamingTree::DeadFailure(item) : QString();
  m_facts.deadSince = CNamingTree::DeadSince(item);
}

// At most one look-up is under way at a time: m_asking is set here and cleared only when the job
// ends.
void CServerInformation::Ask() {
  if (m_names.empty() || m_asking)
    return;
  m_asking = true;
  const std::uint64_t selection = m_selection;
  // The job gets copies of the names and the selection number, because the members may change
  // while it runs; its answer is handed on through Post. The end function clears m_asking however
  // the job ended, otherwise no binding would be looked up again. It also takes the time there, so
  // kAskPeriod counts from the end of a slow look-up, not from its start.
  m_side.Run(
      CNetworkSide::kNaming,
      [this, selection, names = m_names](CNetworkSide& side) {
        // A look-up cut by a stop says nothing of the server.
        std::optional<BindingProbe> probe = LookUpBinding(side, names);
        if (probe)
          side.Post([this, selection, probe = std::move(*probe)] { OnAnswer(selection, probe); });
      },
      [this, selection](const CNetworkSide::JobEnd&) {
        m_asking = false;
        m_lastAnswer = std::chrono::steady_clock::now();
        // The selection moved on while this one was looked up: the new one is asked at once.
        if (selection != m_selection)
          Ask();
      });
}

// An answer asked for as selection 4 is dropped once selection 5 is shown, so one binding's
// reference never appears under another.
void CServerInformation::OnAnswer(std::uint64_t selection, const BindingProbe& probe) {
  if (selection != m_selection)
    return;
  const QDateTime now = QDateTime::currentDateTime();
  // Silent look-ups at 10:00:03 and 10:00:06 keep 10:00:03 as the start, and an answer at 10:00:09
  // clears it. A look-up that could not resolve the name proves neither, so it leaves the time as
  // it is.
  if (probe.answered)
    m_facts.silentSince = QDateTime();
  else if (probe.resolved && !m_facts.silentSince.isValid())
    m_facts.silentSince = now;
  m_facts.probe = probe;
  m_facts.probedAt = now;
  Redraw();
}

// The pollers' and the session's state is read anew on each call, so a change there shows at the
// next tick of the timer without a notice of its own.
void CServerInformation::Redraw() {
  if (m_names.empty())
    return;
  m_facts.lastListed = m_pollers.LastListed();
  m_facts.namingOutage = m_pollers.NamingOutage();
  m_facts.otherServer.clear();
  m_facts.session = ServerInformationFacts::Session::None;
  if (m_server.IsConnected() || m_server.IsLost()) {
    // The path alone is not enough: the same path selected under another host is another server. A
    // lost session still counts as one, and is told apart from a live one only after the match.
    if (m_server.SessionPath() == m_names && m_server.SessionHost() == m_host) {
      m_facts.session = m_server.IsLost() ? ServerInformationFacts::Session::Lost
                                          : ServerInformationFacts::Session::Connected;
    } else {
      m_facts.session = ServerInformationFacts::Session::OtherServer;
      m_facts.otherServer = NamingPathText(m_server.SessionPath());
    }
  }
  const QString text = ServerInformationLines(m_facts).join(QLatin1Char('\n'));
  // Unchanged text is left alone, so that what the user selected in the pane stays.
  if (m_pane.toPlainText() != text)
    m_pane.setPlainText(text);
}
