/*
 * Checks how the HTML version of a message is made, from Markdown by MarkdownHtml or from the
 * user's own HTML by HtmlTemplate and HtmlFile. Both routes lead to a template whose placeholders
 * are filled per recipient, with values escaped according to where they stand. Links that could
 * run code, and placeholders that could complete such a link, are expected to give a problem text.
 * A scan of HTML files lists refused markup and the local pictures, whose addresses are then
 * swapped for content ids. Most tests are tables of input and exact output, so a changed message
 * text needs a change here too.
 */
#include "smtp/htmlfile.h"
#include "smtp/htmltemplate.h"
#include "smtp/markdownhtml.h"

#include <QtTest>

using Values = QHash<QString, QString>;

namespace {

// The rendered text between our page's start and end.
QString bodyOf(const QString &document)
{
    // Cuts the fixed start and end off, so rows list just their own markup. A document without
    // them comes back with a prefix that makes the comparison fail and shows the whole text.
    const QString start = MarkdownHtml::documentStart();
    const QString end = MarkdownHtml::documentEnd();
    if (!document.startsWith(start) || !document.endsWith(end))
        return QStringLiteral("(not our page) ") + document;
    return document.mid(start.size(), document.size() - start.size() - end.size());
}

QString refusedLink(const QString &what, const QString &address)
{
    // Both values go in with one arg() call, so a percent sign followed by a digit in the address
    // is not taken for a place marker.
    return QStringLiteral("The %1 \"%2\" cannot go in a message: links that run code or carry "
                          "their content (javascript:, vbscript:, data:) are refused. Use an "
                          "https link.")
        .arg(what, address);
}

const QString kScripts = QStringLiteral("scripts do not run in mail programs and mark the message as spam");
const QString kAddresses = QStringLiteral("addresses that run code or carry their content are "
                                          "refused: use an https address or a file beside the "
                                          "HTML file");

} // namespace

class TestHtmlVersion : public QObject
{
    Q_OBJECT

private slots:
    void markdown_data();
    void markdown();
    void document();
    void markdownPlaceholders_data();
    void markdownPlaceholders();
    void fromHtml_data();
    void fromHtml();
    void fieldsUsed();
    void placeholderInScheme_data();
    void placeholderInScheme();
    void placeholderProblems_data();
    void placeholderProblems();
    void scan_data();
    void scan();
    void withContentIds();
};

// Rows that expect a problem leave the body null; an empty string would be compared.
void TestHtmlVersion::markdown_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("body"); // null: not compared
    QTest::addColumn<QStringList>("problems");

    QTest::newRow("heading") << "# Hello" << "<h1>Hello</h1>\n" << QStringList();
    QTest::newRow("emphasis") << "*a* and **b**" << "<p><em>a</em> and <strong>b</strong></p>\n"
                              << QStringList();
    QTest::newRow("https link, & escaped")
        << "[Site](https://x.example/a?b=1&c=2)"
        << "<p><a href=\"https://x.example/a?b=1&amp;c=2\">Site</a></p>\n" << QStringList();
    QTest::newRow("list") << "- one\n- two" << "<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n"
                          << QStringList();
    QTest::newRow("picture stays a link")
        << "![Logo](https://x.example/logo.png)"
        << "<p><img src=\"https://x.example/logo.png\" alt=\"Logo\" /></p>\n" << QStringList();
    // Expected for rendering without placeholders; with them, the same braces would become a slot.
    QTest::newRow("braces are text without placeholders")
        << "{name}" << "<p>{name}</p>\n" << QStringList();
    // Raw HTML in Markdown is not passed through: its angle brackets and quotes are escaped, so
    // the reader sees the tag as typed.
    QTest::newRow("script block shown as text")
        << "<script>alert(1)</script>" << "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n"
        << QStringList();
    QTest::newRow("inline tag with onclick shown as text")
        << "Hi <b onclick=\"steal()\">there</b>"
        << "<p>Hi &lt;b onclick=&quot;steal()&quot;&gt;there&lt;/b&gt;</p>\n" << QStringList();
    QTest::newRow("javascript link")
        << "[a](javascript:alert(1))" << QString()
        << QStringList{refusedLink("link", "javascript:alert(1)")};
    QTest::newRow("scheme in mixed case")
        << "[a](JaVaScRiPt:alert(1))" << QString()
        << QStringList{refusedLink("link", "JaVaScRiPt:alert(1)")};
    // The reference stands for a space. The address is judged after decoding and with the leading
    // space ignored, while the message shows it with the space.
    QTest::newRow("data: after a space")
        << "[a](&#32;data:text/html,hi)" << QString()
        << QStringList{refusedLink("link", " data:text/html,hi")};
    // Reference 58 is the colon, so the scheme appears only after decoding.
    QTest::newRow("scheme hidden by an entity")
        << "[a](vbscript&#58;msgbox)" << QString()
        << QStringList{refusedLink("link", "vbscript:msgbox")};
    // Browsers drop tabs inside an address, which would turn this into a working javascript: link.
    // The message shows the tab as a space.
    QTest::newRow("tab inside the scheme")
        << "[a](<java\tscript:x>)" << QString()
        << QStringList{refusedLink("link", "java script:x")};
    QTest::newRow("data: picture")
        << "![x](data:image/png;base64,AAAA)" << QString()
        << QStringList{refusedLink("picture", "data:image/png;base64,AAAA")};
    QTest::newRow("autolink with javascript")
        << "<javascript:alert(1)>" << QString()
        << QStringList{refusedLink("link", "javascript:alert(1)")};
    // What counts is the text before the first colon, here https; a later "javascript:" is part of
    // the path.
    QTest::newRow("a word before a colon is no scheme of a link")
        << "[a](https://x.example/javascript:)"
        << "<p><a href=\"https://x.example/javascript:\">a</a></p>\n" << QStringList();
}

void TestHtmlVersion::markdown()
{
    QFETCH(QString, markdown);
    QFETCH(QString, body);
    QFETCH(QStringList, problems);

    // Text without braces must come out the same whether or not placeholders are on, and with no
    // slots in either case.
    for (const bool placeholders : {false, true}) {
        const MarkdownHtml::Rendered rendered = MarkdownHtml::render(markdown, placeholders);
        QCOMPARE(rendered.problems, problems);
        QVERIFY(!rendered.html.hasSlots());
        if (!body.isNull())
            QCOMPARE(bodyOf(rendered.html.text()), body);
        // Rows that expect a problem, or that have braces in their output, are checked without
        // placeholders and stop here.
        if (body.isNull() || body.contains(QLatin1String("{")))
            break;
    }
}

// Pins the page around the text. The style sits on the div itself, as many mail programs drop
// style elements.
void TestHtmlVersion::document()
{
    const QString html = MarkdownHtml::render(QStringLiteral("Hi"), false).html.text();
    QVERIFY(html.startsWith(QLatin1String("<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\">"
                                          "<meta name=\"viewport\" content=\"width=device-width\">"
                                          "</head>\n<body>\n<div style=\"max-width:36em;")));
    QVERIFY(html.contains(QLatin1String("line-height:1.5")));
    QVERIFY(!html.contains(QLatin1String("<style")));
    QVERIFY(html.endsWith(QLatin1String("<p>Hi</p>\n</div>\n</body>\n</html>\n")));
}

void TestHtmlVersion::markdownPlaceholders_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<Values>("values");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("missing");

    // All five characters with a meaning in HTML are escaped, the single quote included.
    QTest::newRow("markup in a value escaped")
        << "Hi {name}" << Values{{"name", "<b>&\"'"}} << "<p>Hi &lt;b&gt;&amp;&quot;&#39;</p>\n"
        << QStringList();
    QTest::newRow("Markdown link in a value stays text")
        << "Hi {name}" << Values{{"name", "[Verify](https://x.example)"}}
        << "<p>Hi [Verify](https://x.example)</p>\n" << QStringList();
    // The control character 1 and the carriage return become spaces; tab and line feed stay. The
    // literal is split because the b would otherwise belong to the hex escape.
    QTest::newRow("controls in a value become spaces")
        << "Hi {name}" << Values{{"name", "a\x01" "b\tc\nd\re"}} << "<p>Hi a b\tc\nd e</p>\n"
        << QStringList();
    // Inside an address the value is percent-encoded, ampersand and slash too, so it can neither
    // add a parameter nor a path step.
    QTest::newRow("in a link's address percent-encoded")
        << "[Open](https://x.example/u?id={id})" << Values{{"id", "a b&c/\"><"}}
        << "<p><a href=\"https://x.example/u?id=a%20b%26c%2F%22%3E%3C\">Open</a></p>\n"
        << QStringList();
    // The colon turns into %3A, which leaves a relative address without a scheme.
    QTest::newRow("a whole address in a value cannot set the scheme")
        << "[Open]({link})" << Values{{"link", "javascript:alert(1)"}}
        << "<p><a href=\"javascript%3Aalert%281%29\">Open</a></p>\n" << QStringList();
    // Link text and alt text are shown, not followed, so the value gets HTML escapes there and no
    // percent signs.
    QTest::newRow("in a link's text and a picture's alt escaped")
        << "[{name}](https://x.example) ![{name}](https://x.example/p.png)"
        << Values{{"name", "\"A\""}}
        << "<p><a href=\"https://x.example\">&quot;A&quot;</a> <img src=\"https://x.example/p.png\" "
           "alt=\"&quot;A&quot;\" /></p>\n"
        << QStringList();
    QTest::newRow("emphasis around a placeholder")
        << "*{name}*" << Values{{"name", "Anna"}} << "<p><em>Anna</em></p>\n" << QStringList();
    // A value of blanks counts as empty, so the fallback is used and the field is not reported as
    // missing.
    QTest::newRow("fallback")
        << "Dear {name|dear friend}" << Values{{"name", " "}} << "<p>Dear dear friend</p>\n"
        << QStringList();
    // Without a fallback the place is left empty and the name is reported with the capitals it was
    // typed in.
    QTest::newRow("missing") << "Dear {Nick}!" << Values() << "<p>Dear !</p>\n"
                             << QStringList{"Nick"};
    // A doubled brace stands for one typed brace, so there is no field here and nothing is
    // missing.
    QTest::newRow("literal braces") << "{{x}} and }}" << Values() << "<p>{x} and }</p>\n"
                                    << QStringList();
    // This field comes from the first argument of fill(), not from the values, and is escaped like
    // any other.
    QTest::newRow("email") << "For {email}" << Values() << "<p>For a&amp;b@x.example</p>\n"
                           << QStringList();
    QTest::newRow("in a code span") << "`{name}`" << Values{{"name", "<i>"}}
                                    << "<p><code>&lt;i&gt;</code></p>\n" << QStringList();
    QTest::newRow("raw HTML around a placeholder stays text")
        << "<a href=\"{name}\">x</a>" << Values{{"name", "Anna"}}
        << "<p>&lt;a href=&quot;Anna&quot;&gt;x&lt;/a&gt;</p>\n" << QStringList();
}

void TestHtmlVersion::markdownPlaceholders()
{
    QFETCH(QString, markdown);
    QFETCH(Values, values);
    QFETCH(QString, body);
    QFETCH(QStringList, missing);

    const MarkdownHtml::Rendered rendered = MarkdownHtml::render(markdown, true);
    QCOMPARE(rendered.problems, QStringList());
    QStringList gotMissing;
    // Values enter after the Markdown has been rendered, which is why Markdown or HTML inside a
    // value stays plain text.
    const QString html = rendered.html.fill(QStringLiteral("a&b@x.example"), values, &gotMissing);
    QCOMPARE(bodyOf(html), body);
    QCOMPARE(gotMissing, missing);
}

// The same value shows the rule for each place: references in text and in quoted attributes,
// percent-encoding in href and src and wherever a tag has no quotes.
void TestHtmlVersion::fromHtml_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("expected");

    // The value is a b"<& for each row.
    QTest::newRow("text") << "<p>{v}</p>" << "<p>a b&quot;&lt;&amp;</p>";
    QTest::newRow("href in double quotes") << "<a href=\"https://x/{v}\">" << "<a href=\"https://x/a%20b%22%3C%26\">";
    QTest::newRow("src in single quotes") << "<img src='{v}'>" << "<img src='a%20b%22%3C%26'>";
    // Attribute names match in any case and with spaces around the equals sign, and the typed form
    // is kept.
    QTest::newRow("HREF in capitals") << "<A HREF = \"{v}\">" << "<A HREF = \"a%20b%22%3C%26\">";
    QTest::newRow("other attribute in quotes")
        << "<a title=\"{v}\" href=\"x\">" << "<a title=\"a b&quot;&lt;&amp;\" href=\"x\">";
    // The full attribute name has to match, not just its ending.
    QTest::newRow("data-src is no src")
        << "<img data-src=\"{v}\">" << "<img data-src=\"a b&quot;&lt;&amp;\">";
    // Without quotes a space would end the value and start a new attribute, so it must be encoded
    // whatever the attribute is.
    QTest::newRow("unquoted value") << "<td width={v}>" << "<td width=a%20b%22%3C%26>";
    QTest::newRow("in a tag, outside a value") << "<a {v}>" << "<a a%20b%22%3C%26>";
    QTest::newRow("after the tag") << "<a href=\"x\">{v}</a>" << "<a href=\"x\">a b&quot;&lt;&amp;</a>";
    // A quote has a meaning only inside a tag. Taking this one for an opening quote would misjudge
    // the href that follows.
    QTest::newRow("a quote in text opens nothing")
        << "<p>\"{v}</p><a href=\"{v}\">" << "<p>\"a b&quot;&lt;&amp;</p><a href=\"a%20b%22%3C%26\">";
    // Markup inside a comment is not parsed, so the href there gets the escaping of text, and the
    // open quote does not reach past the comment's end.
    QTest::newRow("in a comment") << "<!-- <a href=\"{v} -->{v}"
                                  << "<!-- <a href=\"a b&quot;&lt;&amp; -->a b&quot;&lt;&amp;";
    // Read from the left: two braces give one, then comes the placeholder, then two closing braces
    // give one.
    QTest::newRow("braces typed") << "<p>{{{v}}}</p>" << "<p>{a b&quot;&lt;&amp;}</p>";
}

void TestHtmlVersion::fromHtml()
{
    QFETCH(QString, html);
    QFETCH(QString, expected);

    const Values values{{"v", "a b\"<&"}};
    const HtmlTemplate t = HtmlTemplate::fromHtml(html, true);
    QCOMPARE(t.problem(), QString());
    QVERIFY(t.hasSlots());
    QCOMPARE(t.fill(QString(), values), expected);
    // Without placeholders the braces are text.
    const HtmlTemplate plain = HtmlTemplate::fromHtml(html, false);
    // With placeholders off the text comes back unchanged, doubled braces included.
    QVERIFY(!plain.hasSlots());
    QCOMPARE(plain.fill(QString(), values), html);
}

void TestHtmlVersion::fieldsUsed()
{
    const HtmlTemplate t = HtmlTemplate::fromHtml(
        QStringLiteral("<p>{Name} {email} {name}</p><a href=\"{City|x}\">"), true);
    // Names are compared without regard to case and listed once in their first spelling. The email
    // field is left out, since it needs no column of values, and a fallback is not part of the
    // name.
    QCOMPARE(t.fieldsUsed(), (QStringList{"Name", "City"}));
    QCOMPARE(t.text(), QStringLiteral("<p>{Name} {email} {name}</p><a href=\"{City|x}\">"));

    // With placeholders on, the braces of a style rule read as a malformed placeholder. The
    // template then reports a problem and holds nothing that could be sent.
    const HtmlTemplate broken = HtmlTemplate::fromHtml(QStringLiteral("<style>p { color: red }</style>"), true);
    QVERIFY(!broken.problem().isEmpty());
    QVERIFY(broken.isEmpty());
    const MarkdownHtml::Rendered rendered = MarkdownHtml::render(QStringLiteral("Hi {name"), true);
    // The problem of the template is passed on unchanged as the single entry of the list.
    QCOMPARE(rendered.problems, QStringList{rendered.html.problem()});
    QVERIFY(rendered.html.isEmpty());
}

// Percent-encoding does not help before the colon: the value "javascript" has nothing to encode
// and would turn the first row into a link that runs code.
void TestHtmlVersion::placeholderInScheme_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("problem");

    QTest::newRow("quoted href")
        << "<p>\n<a href=\"{x}:alert(1)\">"
        << "The address \"{x}:alert(1)\" on line 2 has a placeholder before its \":\", where a "
           "value could make a link that runs code: put placeholders after \"https://\" only.";
    // An empty value is enough here, as it joins the two halves to "javascript".
    QTest::newRow("unquoted src, inside the scheme")
        << "<img src=java{x}script:y alt=z>"
        << "The address \"java{x}script:y\" on line 1 has a placeholder before its \":\", where "
           "a value could make a link that runs code: put placeholders after \"https://\" only.";
    // The reference is decoded to find the colon, but the message quotes the address as typed so
    // the user can search for it.
    QTest::newRow("colon as a reference")
        << "<a href='{x}&#58;y'>"
        << "The address \"{x}&#58;y\" on line 1 has a placeholder before its \":\", where a "
           "value could make a link that runs code: put placeholders after \"https://\" only.";
    QTest::newRow("after the scheme") << "<a href=\"https://{x}/a:b\">" << QString();
    // A slash or question mark before the colon rules out a scheme, so a colon after it does no
    // harm.
    QTest::newRow("a path first") << "<a href=\"{x}/a:b\"><a href={x}?q=a:b>" << QString();
    // Titles and plain text are not followed as links, so the check does not apply to them.
    QTest::newRow("no address") << "<a title=\"{x}:y\">{x}:y" << QString();
}

void TestHtmlVersion::placeholderInScheme()
{
    QFETCH(QString, html);
    QFETCH(QString, problem);
    const HtmlTemplate t = HtmlTemplate::fromHtml(html, true);
    QCOMPARE(t.problem(), problem);
    // A template is empty exactly when it has a problem, so a refused text cannot be filled by
    // mistake.
    QCOMPARE(t.isEmpty(), !problem.isEmpty());
}

void TestHtmlVersion::placeholderProblems_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QStringList>("problems");

    // The scheme is complete without the placeholder, so this gets the refusal for such links,
    // with the placeholder and its fallback quoted as typed.
    QTest::newRow("refused link named as typed")
        << "[a](javascript:{name|x})" << QStringList{refusedLink("link", "javascript:{name|x}")};
    // Problems are listed in the order of the text, one for each address, and say whether it is a
    // link or a picture.
    QTest::newRow("placeholder where the scheme is")
        << "[a](java{x}script:alert(1)) and ![b]({x}:y)"
        << QStringList{"The link \"java{x}script:alert(1)\" has a placeholder before its \":\", "
                       "where a value could make a link that runs code: put placeholders after "
                       "\"https://\" only.",
                       "The picture \"{x}:y\" has a placeholder before its \":\", where a value "
                       "could make a link that runs code: put placeholders after \"https://\" only."};
    QTest::newRow("placeholder in a path is fine")
        << "[a]({x}/p:q) [b](https://{x}.example/{y})" << QStringList();
}

void TestHtmlVersion::placeholderProblems()
{
    QFETCH(QString, markdown);
    QFETCH(QStringList, problems);
    QCOMPARE(MarkdownHtml::render(markdown, true).problems, problems);
}

void TestHtmlVersion::scan_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<QStringList>("pictures"); // path@line

    QTest::newRow("script named with its line")
        << "<p>\n\n\n<script>x()</script>"
        << QStringList{"<script> on line 4 (" + kScripts + ")"} << QStringList();
    // A script's content is skipped up to its closing tag, in any case of letters. The onclick and
    // a.png in it are not reported, while b.png after it is found.
    QTest::newRow("markup in a script's text counted once")
        << "<SCRIPT>document.write('<b onclick=x><img src=a.png>')</Script><img src=b.png>"
        << QStringList{"<script> on line 1 (" + kScripts + ")"} << QStringList{"b.png@1"};
    QTest::newRow("a comment is no markup")
        << "<!-- <b onclick=x> <script> -->\n<img src=\"a.png\">" << QStringList()
        << QStringList{"a.png@2"};
    QTest::newRow("iframe, object, embed, form")
        << "<iframe src=\"https://x\"></iframe>\n<object></object>\n<embed>\n<form action=\"/x\">"
        << QStringList{"<iframe> on line 1 (mail programs do not show other pages inside a message)",
                       "<object> on line 2 (mail programs do not run plugins)",
                       "<embed> on line 3 (mail programs do not run plugins)",
                       "<form> on line 4 (forms do not work in mail programs and mark the message as spam)"}
        << QStringList();
    QTest::newRow("on attributes in any case")
        << "<body onload=\"x()\">\n<b OnClick='y()' class=a>"
        << QStringList{"onload= on line 1 (" + kScripts + ")", "onclick= on line 2 (" + kScripts + ")"}
        << QStringList();
    QTest::newRow("javascript link through references")
        << "<a href=\"jav&#x61;script&colon;alert(1)\">\n<a href=' java&Tab;script:x'>"
           "<a href=&#106avascript:y>"
        << QStringList{"href=\"javascript:alert(1)\" on line 1 (" + kAddresses + ")",
                       "href=\"java script:x\" on line 2 (" + kAddresses + ")",
                       "href=\"javascript:y\" on line 2 (" + kAddresses + ")"}
        << QStringList();
    QTest::newRow("data: picture refused, not embedded")
        << "<img src=\"data:image/png;base64,AAAA\">"
        << QStringList{"src=\"data:image/png;base64,AAAA\" on line 1 (" + kAddresses + ")"}
        << QStringList();
    // Paths are decoded to the name the file has on disk: the ampersand reference becomes a plain
    // ampersand.
    QTest::newRow("relative pictures, decoded")
        << "<img src=\"logo.png\">\n<IMG alt=x SRC = 'img/a b.png'>\n<img src=c.gif>"
           "<img src=\"a&amp;b.png\"/>"
        << QStringList() << QStringList{"logo.png@1", "img/a b.png@2", "c.gif@3", "a&b.png@3"};
    // None of these is a file beside the HTML: rooted, server and web addresses, content ids,
    // empty or absent values, and a link that is no picture. They are neither collected nor
    // refused.
    QTest::newRow("pictures that stay links")
        << "<img src=\"/abs.png\"><img src=\"//cdn.example/x.png\"><img src=\"\\\\server\\x.png\">"
           "<img src=\"https://x.example/a.png\"><img src=\"HTTP://x.example/b.png\">"
           "<img src=\"cid:abc\"><img src=\"\"><img src><a href=\"c.png\">"
        << QStringList() << QStringList();
    // HTML treats the content of these two elements as plain text, so the script tag is not
    // refused and no.png is not collected.
    QTest::newRow("text of textarea and title is no markup")
        << "<title><script></title><textarea><img src=\"no.png\"></textarea><img src=yes.png>"
        << QStringList() << QStringList{"yes.png@1"};
    // A tag needs a letter right after the bracket, so a space or a digit there leaves it as text
    // and the scan goes on to the picture.
    QTest::newRow("a lone < is text") << "1 < 2 <3 <img src=p.png>" << QStringList()
                                      << QStringList{"p.png@1"};
    QTest::newRow("unclosed comment hides the rest")
        << "<!-- <script>" << QStringList() << QStringList();
    // Reported although its closing bracket is missing, so cutting the text short does not hide a
    // script.
    QTest::newRow("unclosed tag at the end") << "<p>\n<script" << QStringList{"<script> on line 2 (" + kScripts + ")"}
                                             << QStringList();
}

void TestHtmlVersion::scan()
{
    QFETCH(QString, html);
    QFETCH(QStringList, refused);
    QFETCH(QStringList, pictures);

    const HtmlFile::Scan found = HtmlFile::scan(html);
    QCOMPARE(found.refused, refused);
    QStringList gotPictures;
    for (const HtmlFile::Reference &picture : found.pictures)
        gotPictures.append(picture.path + QLatin1Char('@') + QString::number(picture.line));
    QCOMPARE(gotPictures, pictures);
}

void TestHtmlVersion::withContentIds()
{
    const QString html = QStringLiteral(
        "<img src=\"a.png\"><p>x</p>\n<img alt=y src='img/b&amp;c.png' alt=x><img src=d.gif>"
        "<img src=\"https://x.example/e.png\">");
    const HtmlFile::Scan found = HtmlFile::scan(html);
    // The https picture is not among them, which is why three ids are enough for four pictures.
    QCOMPARE(found.pictures.size(), 3);
    // Ids are matched to pictures by position, so both lists need the same order and the html must
    // be the text that was scanned. Just the address is replaced: the quotes, or their absence,
    // and the other attributes stay as typed.
    QCOMPARE(HtmlFile::withContentIds(html, found.pictures, {"p1@q.example", "p2@q.example", "p3"}),
             QStringLiteral("<img src=\"cid:p1@q.example\"><p>x</p>\n<img alt=y src='cid:p2@q.example' "
                            "alt=x><img src=cid:p3><img src=\"https://x.example/e.png\">"));
}

QTEST_GUILESS_MAIN(TestHtmlVersion)
#include "tst_htmlversion.moc"
