// XMPP::XData: a data form of "jabber:x:data" (XEP-0004). Shared
// copy-on-write; its element text is also what the room configuration form
// looks like on the bridge.
#ifndef XMPP_XDATA_H
#define XMPP_XDATA_H

#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QMap>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>

namespace XMPP {

// Represents a form as a value that can be copied cheaply, with its fields as separate plain
// values. fields() hands out a copy of the list, so a changed Field has no effect until the list
// goes back through setFields. To answer a form, read it with fromXml, take the fields, set their
// values, store them with setFields, call setType(Data_Submit) and write it with toXml.
class XData
{
public:
    XData();
    XData(const XData &);
    XData &operator=(const XData &);
    ~XData();

    QString title() const;
    void setTitle(const QString &);
    QString instructions() const;
    void setInstructions(const QString &);

    // setType does not check its argument; toXml writes a code outside this enum as "form".
    enum Type { Data_Form = 0, Data_Result, Data_Submit, Data_Cancel };
    int type() const;
    void setType(int);

    struct ReportField
    {
        ReportField() = default;
        ReportField(const QString &l, const QString &n)
            : label(l)
            , name(n)
        {
        }
        QString label;
        QString name;
    };
    // Refers to the list inside the shared data, so do not hold it across a change to this object
    // or its destruction.
    const QList<ReportField> &report() const;

    // One result row: column name to text. Look up cells with the name of a ReportField, not its
    // label.
    typedef QMap<QString, QString> ReportItem;
    const QList<ReportItem> &reportItems() const;

    class Field
    {
    public:
        Field();

        QString desc() const { return _desc; }
        void setDesc(const QString &s) { _desc = s; }

        struct Option
        {
            QString label;
            QString value;
        };
        typedef QList<Option> OptionList;
        OptionList options() const { return _options; }
        void setOptions(const OptionList &o) { _options = o; }

        bool required() const { return _required; }
        void setRequired(bool b) { _required = b; }

        QString label() const { return _label; }
        void setLabel(const QString &s) { _label = s; }

        QString var() const { return _var; }
        void setVar(const QString &s) { _var = s; }

        QStringList values() const { return _values; }
        void setValues(const QStringList &v) { _values = v; }

        // The values index fieldTypeNames in xdata.cpp, so the order here must match that table.
        enum Type {
            Field_Boolean = 0,
            Field_Fixed,
            Field_Hidden,
            Field_JidMulti,
            Field_JidSingle,
            Field_ListMulti,
            Field_ListSingle,
            Field_TextMulti,
            Field_TextPrivate,
            Field_TextSingle
        };
        int type() const { return _type; }
        // Stored unchecked; a code outside the enum makes isValid false and is written as
        // "text-single".
        void setType(int t) { _type = t; }

        bool isValid() const;

        void fromXml(const QDomElement &e);
        QDomElement toXml(QDomDocument *doc, bool submitForm = true) const;

    private:
        QString _desc, _label, _var;
        OptionList _options;
        bool _required;
        int _type;
        QStringList _values;
    };
    typedef QList<Field> FieldList;

    FieldList fields() const;
    void setFields(const FieldList &);

    bool isValid() const;

    void fromXml(const QDomElement &);
    QDomElement toXml(QDomDocument *doc, bool submitForm = true) const;

private:
    class Private;
    // Const methods read the shared data in place. Non-const access through d first makes a
    // private copy if other XData objects share it, so setters do not affect them.
    QSharedDataPointer<Private> d;
};

} // namespace XMPP

#endif
