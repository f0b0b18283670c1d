// Namespace URIs of the XMPP stream and client layers, defined once. The
// published extensions use their XEP namespaces; the rest are this client
// family's own choices. None is spelled anywhere else.
#ifndef XMPP_XMPPNS_H
#define XMPP_XMPPNS_H

namespace XMPP {
namespace NS {

inline constexpr char Client[] = "jabber:client";
inline constexpr char Xml[] = "http://www.w3.org/XML/1998/namespace";
inline constexpr char Stanzas[] = "urn:ietf:params:xml:ns:xmpp-stanzas";

// The stream and its negotiation.
inline constexpr char Etherx[] = "http://etherx.jabber.org/streams";
inline constexpr char Streams[] = "urn:ietf:params:xml:ns:xmpp-streams";
inline constexpr char Tls[] = "urn:ietf:params:xml:ns:xmpp-tls";
inline constexpr char Sasl[] = "urn:ietf:params:xml:ns:xmpp-sasl";
inline constexpr char Bind[] = "urn:ietf:params:xml:ns:xmpp-bind";
inline constexpr char CompressFeature[] = "http://jabber.org/features/compress";
inline constexpr char CompressProtocol[] = "http://jabber.org/protocol/compress";
inline constexpr char Auth[] = "jabber:iq:auth";

inline constexpr char Delay[] = "jabber:x:delay";
inline constexpr char ModernDelay[] = "urn:xmpp:delay";
inline constexpr char Oob[] = "jabber:x:oob";
inline constexpr char Event[] = "jabber:x:event";
inline constexpr char ChatStates[] = "http://jabber.org/protocol/chatstates";
inline constexpr char Encrypted[] = "jabber:x:encrypted";
inline constexpr char Signed[] = "jabber:x:signed";
inline constexpr char Address[] = "http://jabber.org/protocol/address";
inline constexpr char RosterX[] = "http://jabber.org/protocol/rosterx";
inline constexpr char Conference[] = "jabber:x:conference";
inline constexpr char Nick[] = "http://jabber.org/protocol/nick";
inline constexpr char Muc[] = "http://jabber.org/protocol/muc";
inline constexpr char MucUser[] = "http://jabber.org/protocol/muc#user";
inline constexpr char MucAdmin[] = "http://jabber.org/protocol/muc#admin";
inline constexpr char MucOwner[] = "http://jabber.org/protocol/muc#owner";
inline constexpr char HttpAuth[] = "http://jabber.org/protocol/http-auth";
inline constexpr char Data[] = "jabber:x:data";
inline constexpr char PubSubEvent[] = "http://jabber.org/protocol/pubsub#event";
inline constexpr char XhtmlIm[] = "http://jabber.org/protocol/xhtml-im";
inline constexpr char Xhtml[] = "http://www.w3.org/1999/xhtml";
// Same form as the published protocol namespaces; only "svgwb" is fixed.
inline constexpr char Whiteboard[] = "http://jabber.org/protocol/svgwb";

inline constexpr char Roster[] = "jabber:iq:roster";
inline constexpr char Register[] = "jabber:iq:register";
inline constexpr char Search[] = "jabber:iq:search";
inline constexpr char IqConference[] = "jabber:iq:conference";
inline constexpr char Gateway[] = "jabber:iq:gateway";
inline constexpr char Browse[] = "jabber:iq:browse";
inline constexpr char Agents[] = "jabber:iq:agents";
inline constexpr char Version[] = "jabber:iq:version";
inline constexpr char Private[] = "jabber:iq:private";
inline constexpr char Metacontacts[] = "storage:metacontacts";
inline constexpr char VCard[] = "vcard-temp";
inline constexpr char VCardUpdate[] = "vcard-temp:x:update";
inline constexpr char Disco[] = "http://jabber.org/protocol/disco";
inline constexpr char DiscoInfo[] = "http://jabber.org/protocol/disco#info";
inline constexpr char DiscoItems[] = "http://jabber.org/protocol/disco#items";
inline constexpr char Commands[] = "http://jabber.org/protocol/commands";
inline constexpr char Caps[] = "http://jabber.org/protocol/caps";
inline constexpr char Bytestreams[] = "http://jabber.org/protocol/bytestreams";
inline constexpr char Si[] = "http://jabber.org/protocol/si";
inline constexpr char SiFileTransfer[] = "http://jabber.org/protocol/si/profile/file-transfer";
inline constexpr char Session[] = "urn:ietf:params:xml:ns:xmpp-session";
inline constexpr char Ping[] = "urn:xmpp:ping";
inline constexpr char MusicInfo[] = "gabber:x:music:info";
inline constexpr char ZebAdd[] = "zeb:add";

// Key identifier carried in presence: on the host of the published extensions.
inline constexpr char KeyId[] = "http://jabber.org/protocol/e2e";
// Roster-subscription synchronisation: on the client family's own host.
inline constexpr char RosterSubsync[] = "http://www.tovi.im/protocol/roster-subsync";
// Version-1 voice-call extension of an outside IM service (feature test only).
inline constexpr char Voice[] = "http://www.google.com/xmpp/protocol/voice/v1";

// The service provider's own extensions.
inline constexpr char ToviSms[] = "tovi:sms";
inline constexpr char ToviAudible[] = "tovi:audible";
inline constexpr char ToviPhoto[] = "tovi:photo";
inline constexpr char ToviAgents[] = "tovi:agents";

} // namespace NS
} // namespace XMPP

#endif
