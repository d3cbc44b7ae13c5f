#include "monitoring_test_support.h"

#include <gtest/gtest.h>

using namespace Corvanta::Test;

TEST(MonitoringDocument, SameShapeReplacesOtherShapesStayAndTheDataSetMovesLast)
{
    QJsonDocument document = MonitoringDocumentHelpers::emptyDocument("n1");
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    MonitoringDocumentHelpers::addDataspecData(document, "memory", t, QJsonArray{QJsonObject{{"a", "1"}}});
    MonitoringDocumentHelpers::addDataspecData(document, "os", t, QJsonObject{{"name", "x"}});
    MonitoringDocumentHelpers::addDataspecData(document, "memory", t, QJsonArray{QJsonObject{{"b", "1"}}});
    MonitoringDocumentHelpers::addDataspecData(document, "memory", t.addSecs(1), QJsonArray{QJsonObject{{"a", "2"}}});
    EXPECT_EQ(datasetNames(document), (QStringList{"os", "memory"}));
    const QJsonArray points = MonitoringDocumentHelpers::findDataset(document, "memory").value("datapoints").toArray();
    ASSERT_EQ(points.size(), 2);
    EXPECT_EQ(points.at(0).toObject().value("data").toArray().first().toObject().value("b").toString(), "1");
    EXPECT_EQ(points.at(1).toObject().value("data").toArray().first().toObject().value("a").toString(), "2");
    EXPECT_EQ(points.at(1).toObject().value("monTime").toDouble(), 1700000001000.0);
    EXPECT_EQ(points.at(1).toObject().value("action").toString(), "insert");

    // An earlier empty array gives way to any data.
    MonitoringDocumentHelpers::addDataspecData(document, "ports", t, QJsonArray());
    MonitoringDocumentHelpers::addDataspecData(document, "ports", t, QJsonArray{QJsonObject{{"p", "22"}}},
                                               {{"independentData", true}});
    const QJsonArray ports = MonitoringDocumentHelpers::findDataset(document, "ports").value("datapoints").toArray();
    ASSERT_EQ(ports.size(), 1);
    EXPECT_TRUE(ports.first().toObject().value("independentData").toBool());
    EXPECT_TRUE(MonitoringDocumentHelpers::findDataset(document, "Ports").isEmpty());
    EXPECT_EQ(document.object().value("nodes").toArray().first().toObject().value("nodeId").toString(), "n1");
}
