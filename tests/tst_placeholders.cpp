/*
 * Checks how a text with {field} placeholders is parsed and then filled with one address's values.
 * Both steps work on strings alone, so neither a store nor a window is needed. Parsing gives
 * either the parts of the template or a problem to show the user; filling takes those parts, the
 * address, the values and the kind of place the text goes to, which decides how a value is
 * written. Filling also reports the fields that had neither a value nor a fallback, which is what
 * a sender can ask about beforehand.
 */
#include "smtp/placeholders.h"

#include <QtTest>

using Placeholders::Target;
using Values = QHash<QString, QString>;

class TestPlaceholders : public QObject
{
    Q_OBJECT

private slots:
    void fill_data();
    void fill();
    void problems_data();
    void problems();
    void fieldsUsed();
};

void TestPlaceholders::fill_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Values>("values");
    QTest::addColumn<Target>("target");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("missing");

    // Field names are keyed in lower case, while the templates may write them in any case: {Member
    // No} finds "member no" and gives 42.
    const Values anna{{"name", "Anna"}, {"member no", "42"}};
    QTest::newRow("no placeholder") << "Hello, world" << anna << Target::Text << "Hello, world"
                                    << QStringList();
    QTest::newRow("empty") << "" << anna << Target::Text << "" << QStringList();
    QTest::newRow("field") << "Dear {name}," << anna << Target::Text << "Dear Anna,"
                           << QStringList();
    QTest::newRow("name in another letter case, spaces around it")
        << "Dear { NaMe }, no. {Member No}" << anna << Target::Text << "Dear Anna, no. 42"
        << QStringList();
    // With no values at all {email} is still filled: it comes from the address, with its capitals
    // kept, and not from the fields.
    QTest::newRow("email as stored") << "For {email}" << Values() << Target::Text
                                     << "For Anna@X.example" << QStringList();
    QTest::newRow("missing, no fallback") << "Dear {nick}!" << anna << Target::Text << "Dear !"
                                          << QStringList{"nick"};
    // {nick} and {NICK} are one field, so it is listed once. The space left is the one between the
    // two.
    QTest::newRow("missing twice, listed once")
        << "{nick} {NICK}" << anna << Target::Text << " " << QStringList{"nick"};
    QTest::newRow("fallback for missing") << "Dear {nick|friend}," << anna << Target::Text
                                          << "Dear friend," << QStringList();
    QTest::newRow("fallback for empty") << "Dear {name|friend}," << Values{{"name", ""}}
                                        << Target::Text << "Dear friend," << QStringList();
    QTest::newRow("fallback for spaces only")
        << "Dear {name|friend}," << Values{{"name", "   "}} << Target::Text << "Dear friend,"
        << QStringList();
    // A bar with nothing after it is a fallback too: the gap is intended, so the field is not
    // reported as missing.
    QTest::newRow("empty fallback") << "Dear {name|}," << Values() << Target::Text << "Dear ,"
                                    << QStringList();
    QTest::newRow("value used over fallback") << "{name|friend}" << anna << Target::Text << "Anna"
                                              << QStringList();
    QTest::newRow("literal braces") << "{{name}} and }}{{" << anna << Target::Text
                                    << "{name} and }{" << QStringList();
    // A filled value is not parsed again, so braces in someone's name cannot turn into a
    // placeholder or a problem.
    QTest::newRow("brace in a value stays") << "Hi {name}" << Values{{"name", "{x} }"}}
                                            << Target::Text << "Hi {x} }" << QStringList();
    // The line break pair becomes one space, not two, and the template's own line break stays. The
    // literal is split after \x7f because the f behind it would be read as another hex digit.
    QTest::newRow("text: line breaks and controls in a value become spaces")
        << "S: {name}\nnext" << Values{{"name", "a\r\nb\nc\rd\te\x7f" "f\u0085g\u2028h"}}
        << Target::Text << "S: a b c d e f g h\nnext" << QStringList();
    QTest::newRow("text: accented value as it is") << "{name}" << Values{{"name", "Zoë Ångström"}}
                                                   << Target::Text << "Zoë Ångström"
                                                   << QStringList();
    // Encoded as UTF-8, so ë gives %C3%AB, and & and = are encoded so that the value cannot add a
    // parameter. {email} is left standing in a link.
    QTest::newRow("link: value percent-encoded, email left")
        << "https://x.example/u?e={email}&n={name}" << Values{{"name", "Zoë &a=b c"}}
        << Target::Link << "https://x.example/u?e={email}&n=Zo%C3%AB%20%26a%3Db%20c"
        << QStringList();
    // As {email} is left standing in links, literal braces are encoded, or the result would look
    // just like that placeholder.
    QTest::newRow("link: literal braces cannot make an {email}")
        << "https://x.example/{{email}}" << anna << Target::Link
        << "https://x.example/%7Bemail%7D" << QStringList();
    QTest::newRow("link: fallback encoded") << "https://x.example/{nick|a b}" << anna
                                            << Target::Link << "https://x.example/a%20b"
                                            << QStringList();
    // This target changes nothing in the value, not even brackets or commas. Whether the result
    // can be used as an address is for the caller to check.
    QTest::newRow("address: value as it is")
        << "{reply}" << Values{{"reply", "a@x.example>, <b@y.example"}} << Target::Address
        << "a@x.example>, <b@y.example" << QStringList();
    QTest::newRow("address: missing") << "{reply}" << Values() << Target::Address << ""
                                      << QStringList{"reply"};
}

void TestPlaceholders::fill()
{
    QFETCH(QString, text);
    QFETCH(Values, values);
    QFETCH(Target, target);
    QFETCH(QString, expected);
    QFETCH(QStringList, missing);

    const Placeholders::Template t = Placeholders::parse(text);
    QVERIFY2(t.problem.isEmpty(), qPrintable(t.problem));
    const Placeholders::Filled filled =
        Placeholders::fill(t, QStringLiteral("Anna@X.example"), values, target);
    QCOMPARE(filled.text, expected);
    QCOMPARE(filled.missing, missing);
}

// The second column is a piece the problem must quote, with its quotation marks. For an unclosed
// brace it runs from that brace on.
void TestPlaceholders::problems_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("named"); // what the problem quotes to find the place

    QTest::newRow("never closed") << "Dear {name, hello" << "\"{name, hello\"";
    QTest::newRow("never closed, another opens") << "Dear {name {x}" << "\"{name {x}\"";
    QTest::newRow("never closed at the end") << "Dear {" << "\"{\"";
    QTest::newRow("lone closing brace") << "Dear name}" << "\"}\"";
    // The first two braces make a literal one, which leaves the third alone.
    QTest::newRow("three closing braces") << "a}}}" << "\"}\"";
    QTest::newRow("empty name") << "Dear {}" << "\"{}\"";
    QTest::newRow("blank name with fallback") << "Dear { |friend}" << "\"{ |friend}\"";
    QTest::newRow("dot in name") << "Dear {first.name}" << "\".\"";
    // The name would begin with a quotation mark, which no name may hold, so the problem quotes
    // that one character.
    QTest::newRow("brace-like text, JSON") << "{\"a\": 1}" << "\"\"\"";
}

void TestPlaceholders::problems()
{
    QFETCH(QString, text);
    QFETCH(QString, named);

    const Placeholders::Template t = Placeholders::parse(text);
    // A text with a problem gives no parts at all, so a half-parsed template cannot be filled by
    // mistake.
    QVERIFY(t.parts.isEmpty());
    QVERIFY2(t.problem.contains(named), qPrintable(t.problem));
    // Every problem tells how to write a brace as it is.
    QVERIFY2(t.problem.contains(QLatin1String("\"{{\" for a \"{\"")), qPrintable(t.problem));
}

// Each field is given once, in its first spelling and in order of appearance. One with a fallback
// still counts, while {email} and the literal {{other}} do not.
void TestPlaceholders::fieldsUsed()
{
    const Placeholders::Template t =
        Placeholders::parse(QStringLiteral("{Name} {email} {nick|x} {NAME} {{other}}"));
    QCOMPARE(Placeholders::fieldsUsed(t), (QStringList{"Name", "nick"}));
}

QTEST_GUILESS_MAIN(TestPlaceholders)
#include "tst_placeholders.moc"
