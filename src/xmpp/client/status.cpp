// Presence values. The presence type is not stored: it is derived from the
// availability, invisibility and show word.
#include "status.h"

namespace XMPP {

// In the numeric group-chat fields and the error code, -1 stands for "not set", since 0 can be a
// real value there.
Status::Status(const QString &show, const QString &status, int priority, bool available)
    : v_priority(priority)
    , v_show(show)
    , v_status(status)
    // Local time is made when asked for: a status is built for every
    // presence, and the time zone conversion costs more than the rest.
    , v_madeAt(QDateTime::currentMSecsSinceEpoch())
    , v_isAvailable(available)
    , v_isInvisible(false)
    , v_hasPhotoHash(false)
    , v_hasToviPhotoHash(false)
    , v_isMUC(false)
    , v_hasMUCItem(false)
    , v_hasMUCDestroy(false)
    , v_mucItem(MUCItem::UnknownRole, MUCItem::UnknownAffiliation)
    , v_mucStatus(-1)
    , v_mucHistoryMaxChars(-1)
    , v_mucHistoryMaxStanzas(-1)
    , v_mucHistorySeconds(-1)
    , ecode(-1)
{
}

// The delegated constructor runs first and leaves an available presence with an empty show word;
// setType() then has to adjust the fields for the wanted type.
Status::Status(Type type, const QString &status, int priority)
    : Status(QString(), status, priority)
{
    setType(type);
}

Status::~Status() { }

int Status::priority() const
{
    return v_priority;
}
const QString &Status::show() const
{
    return v_show;
}
const QString &Status::status() const
{
    return v_status;
}
QDateTime Status::timeStamp() const
{
    // The moment of construction counts until setTimeStamp() puts -1 here. The conversion is
    // repeated on each call but starts from the same stored milliseconds, so the result stays the
    // same moment.
    if (v_madeAt >= 0)
        return QDateTime::fromMSecsSinceEpoch(v_madeAt);
    return v_timeStamp;
}
const QString &Status::keyID() const
{
    return v_key;
}
bool Status::isAvailable() const
{
    return v_isAvailable;
}
bool Status::isInvisible() const
{
    return v_isInvisible;
}
// Any code but -1 counts as an error, 0 included.
bool Status::hasError() const
{
    return ecode != -1;
}
int Status::errorCode() const
{
    return ecode;
}
const QString &Status::errorString() const
{
    return estr;
}
const QString &Status::nickname() const
{
    return v_nickname;
}
const QString &Status::xsigned() const
{
    return v_xsigned;
}
const QString &Status::songTitle() const
{
    return v_songTitle;
}
const QString &Status::capsNode() const
{
    return v_capsNode;
}
const QString &Status::capsVersion() const
{
    return v_capsVersion;
}
const QString &Status::capsExt() const
{
    return v_capsExt;
}
bool Status::hasMUCItem() const
{
    return v_hasMUCItem;
}
// Without hasMUCItem() this is just the default entry with unknown role and affiliation.
const MUCItem &Status::mucItem() const
{
    return v_mucItem;
}
bool Status::hasMUCDestroy() const
{
    return v_hasMUCDestroy;
}
const MUCDestroy &Status::mucDestroy() const
{
    return v_mucDestroy;
}
bool Status::hasMUCStatus() const
{
    return v_mucStatus != -1;
}
int Status::mucStatus() const
{
    return v_mucStatus;
}
const QList<int> &Status::mucStatuses() const
{
    return v_mucStatuses;
}
// Looks through all stored codes, while mucStatus() knows only the latest one.
bool Status::hasMUCStatus(int code) const
{
    return v_mucStatuses.contains(code);
}
const QString &Status::mucPassword() const
{
    return v_mucPassword;
}
int Status::mucHistoryMaxChars() const
{
    return v_mucHistoryMaxChars;
}
int Status::mucHistoryMaxStanzas() const
{
    return v_mucHistoryMaxStanzas;
}
int Status::mucHistorySeconds() const
{
    return v_mucHistorySeconds;
}
const QString &Status::photoHash() const
{
    return v_photoHash;
}
bool Status::hasPhotoHash() const
{
    return v_hasPhotoHash;
}
const QString &Status::toviPhotoHash() const
{
    return v_toviPhotoHash;
}
bool Status::hasToviPhotoHash() const
{
    return v_hasToviPhotoHash;
}

// One limit is enough, and zero is a real limit: (0, -1, -1) gives true, (-1, -1, -1) gives false.
bool Status::hasMUCHistory() const
{
    return v_mucHistoryMaxChars >= 0 || v_mucHistoryMaxStanzas >= 0 || v_mucHistorySeconds >= 0;
}

// A password or a history limit implies a group-chat presence even if setIsMUC() was never called.
bool Status::isMUC() const
{
    return v_isMUC || !v_mucPassword.isEmpty() || hasMUCHistory();
}

// Judges by the show word alone and does not look at availability, unlike type().
bool Status::isAway() const
{
    return v_show == "away" || v_show == "xa" || v_show == "dnd";
}

// The order of the tests sets the precedence. An unavailable status whose show word is still "dnd"
// is Offline, and an invisible one is Invisible whatever its show word says.
Status::Type Status::type() const
{
    if (!v_isAvailable)
        return Offline;
    if (v_isInvisible)
        return Invisible;
    if (v_show == "away")
        return Away;
    if (v_show == "xa")
        return XA;
    if (v_show == "dnd")
        return DND;
    if (v_show == "chat")
        return FFC;
    // An empty or unknown show word ends here.
    return Online;
}

// Gives the same words that setType(const QString &) accepts, so a type survives the way to text
// and back. A new type needs a case here, or it would be reported as "away".
QString Status::typeString() const
{
    switch (type()) {
    case Offline:
        return "offline";
    case Online:
        return "online";
    case XA:
        return "xa";
    case DND:
        return "dnd";
    case Invisible:
        return "invisible";
    case FFC:
        return "chat";
    default:
        return "away";
    }
}

// Sets show word, availability and invisibility together, so nothing of the previous type remains;
// type() then derives the same type again. Priority, status text and time stamp are kept.
void Status::setType(Type type)
{
    bool available = true;
    bool invisible = false;
    QString show;
    switch (type) {
    case Offline:
        available = false;
        break;
    case Away:
        show = "away";
        break;
    case XA:
        show = "xa";
        break;
    case DND:
        show = "dnd";
        break;
    case Invisible:
        invisible = true;
        break;
    case FFC:
        show = "chat";
        break;
    // Online needs no case: the starting values, available, visible and no show word, already
    // describe it.
    default:
        break;
    }
    setShow(show);
    setIsAvailable(available);
    setIsInvisible(invisible);
}

void Status::setType(const QString &s)
{
    // The position of each word must equal its value in Status::Type, because the index is cast to
    // the enum. "xa" is at index 3, and XA is 3.
    static const char *const words[]
        = { "offline", "online", "away", "xa", "dnd", "invisible", "chat" };
    // The bound is the number of words and has to change together with the table.
    for (int i = 0; i < 7; ++i) {
        if (s == words[i]) {
            setType(Type(i));
            return;
        }
    }
    // Unknown text, an empty string or different letter case included, ends as Away and not as an
    // error.
    setType(Away);
}

void Status::setPriority(int x)
{
    v_priority = x;
}
void Status::setShow(const QString &s)
{
    v_show = s;
}
void Status::setStatus(const QString &s)
{
    v_status = s;
}
void Status::setTimeStamp(const QDateTime &t)
{
    v_timeStamp = t;
    // Makes timeStamp() return the stamp given here from now on, instead of the time of
    // construction.
    v_madeAt = -1;
}
void Status::setKeyID(const QString &s)
{
    v_key = s;
}
void Status::setIsAvailable(bool b)
{
    v_isAvailable = b;
}
void Status::setIsInvisible(bool b)
{
    v_isInvisible = b;
}
// A code of -1 makes hasError() false again; the text is stored in any case.
void Status::setError(int code, const QString &str)
{
    ecode = code;
    estr = str;
}
void Status::setCapsNode(const QString &c)
{
    v_capsNode = c;
}
void Status::setCapsVersion(const QString &v)
{
    v_capsVersion = v;
}
void Status::setCapsExt(const QString &e)
{
    v_capsExt = e;
}
// There is no setter that takes the flag back.
void Status::setIsMUC()
{
    v_isMUC = true;
}
void Status::setMUCItem(const MUCItem &i)
{
    // The flag tells an entry that was set from the default one, which may look the same.
    v_hasMUCItem = true;
    v_mucItem = i;
}
void Status::setMUCDestroy(const MUCDestroy &i)
{
    v_hasMUCDestroy = true;
    v_mucDestroy = i;
}
// Starts over: earlier codes are dropped, and -1 leaves the list empty so that hasMUCStatus() is
// false.
void Status::setMUCStatus(int i)
{
    v_mucStatus = i;
    v_mucStatuses.clear();
    if (i != -1)
        v_mucStatuses.append(i);
}
// Appends and also becomes the latest code. After adding 110 and then 201, mucStatus() is 201 and
// hasMUCStatus(110) is still true.
void Status::addMUCStatus(int i)
{
    v_mucStatus = i;
    v_mucStatuses.append(i);
}
void Status::setMUCPassword(const QString &i)
{
    v_mucPassword = i;
}
// A negative value leaves that limit unset, so a caller can give one limit and pass -1 for the
// others.
void Status::setMUCHistory(int maxchars, int maxstanzas, int seconds)
{
    v_mucHistoryMaxChars = maxchars;
    v_mucHistoryMaxStanzas = maxstanzas;
    v_mucHistorySeconds = seconds;
}
void Status::setNickname(const QString &nick)
{
    v_nickname = nick;
}
void Status::setXSigned(const QString &s)
{
    v_xsigned = s;
}
void Status::setSongTitle(const QString &s)
{
    v_songTitle = s;
}
// The flag makes an empty hash count as given, so it stays distinct from a presence that said
// nothing about a photo.
void Status::setPhotoHash(const QString &h)
{
    v_photoHash = h;
    v_hasPhotoHash = true;
}
void Status::setToviPhotoHash(const QString &h)
{
    v_toviPhotoHash = h;
    v_hasToviPhotoHash = true;
}

} // namespace XMPP
