// NDns: turns a host name into one IPv4 address without blocking the back-end
// thread. Each lookup runs the system resolver on a short-lived worker thread;
// the answer comes back as an event and NDns emits resultsReady().
#ifndef NDNS_H
#define NDNS_H

#include <QHostAddress>
#include <QObject>
#include <QString>

class NDns : public QObject
{
    Q_OBJECT
public:
    explicit NDns(QObject *parent = nullptr);
    ~NDns() override;

    // Starts a lookup; a lookup of this object still running is cancelled first.
    void resolve(const QString &host);
    // Cancels the running lookup: no resultsReady() follows for it.
    void stop();
    bool isBusy() const;

    // Null until a lookup succeeds, and after one fails.
    QHostAddress result() const;
    QString resultText() const;

signals:
    void resultsReady();

private:
    friend class NDnsManager;
    void finished(const QHostAddress &a);

    QHostAddress addr;
};

#endif
