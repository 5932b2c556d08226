#ifndef KORVIX_SCHEMACHECK_H
#define KORVIX_SCHEMACHECK_H

#include <QByteArray>
#include <QProcess>
#include <QString>

// korvix-flash's --json lines checked against the schema it promises
// (docs/korvix-flash.schema.json), by an independent validator: Python's jsonschema, run by
// tests/common/validate-json-lines.py. Lines may carry a label and a tab in front, which the
// messages name.
struct SchemaCheck
{
    bool available = false; // false: python3 or its jsonschema module is missing
    bool valid = false;
    QString messages; // one per faulty line
};

inline SchemaCheck checkAgainstSchema(const QByteArray &lines)
{
    SchemaCheck check;
    QProcess validator;
    validator.start("python3",
                    { KORVIX_SOURCE_DIR "/tests/common/validate-json-lines.py",
                      KORVIX_SOURCE_DIR "/docs/korvix-flash.schema.json" });
    if (!validator.waitForStarted(10000)) {
        check.messages = "python3 cannot be started";
        return check;
    }
    validator.write(lines);
    validator.closeWriteChannel();
    if (!validator.waitForFinished(60000)) {
        validator.kill();
        validator.waitForFinished();
        check.available = true;
        check.messages = "the validator did not finish within 60 s";
        return check;
    }
    check.messages
        = QString::fromUtf8(validator.readAllStandardOutput() + validator.readAllStandardError());
    check.available = validator.exitStatus() == QProcess::NormalExit && validator.exitCode() != 77;
    check.valid = check.available && validator.exitCode() == 0;
    return check;
}

#endif // KORVIX_SCHEMACHECK_H
