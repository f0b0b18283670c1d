#ifndef KPXAPI_H
#define KPXAPI_H

#include <QObject>
#include <memory>

// The one front-end API object. Its own methods are the contract with the
// interface: the bridge walks and calls them by name in declaration order, so
// the order below is the signal first, then the handler slots, the request
// slots and the notification slots. No slot may have default arguments (moc
// would add clones and shift the table).
class KpxApi : public QObject
{
    Q_OBJECT
public:
    KpxApi();
    ~KpxApi() override;

    class Private;

signals:
    void call_quit();

public slots:
    // Requests of the interface.
    void systemQuit();

private:
    std::unique_ptr<Private> d;
};

// The one API object, set by the application object while it exists.
extern KpxApi *theApi;

#endif
