#pragma once
#include <QJsonObject>
#include <QString>

// The readable form of TServer::ServiceStatus(): one line for the server,
// then one block per service with its fields in the order the status lists them.
QString ServiceStatusText(const QJsonObject& status);
