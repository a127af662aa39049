"""The directory the agents find OSTRA through: a real slapd inside a sandbox, and the agent's side of
it (yrd.conf naming this server, the credential tool printing the proxy user's name and password).

    directory.install(sb, certs, config_servers=["127.0.0.1:9443"])

The directory proves the name on the agent's own server certificate (it serves that certificate on
LDAPS, port 636 on every address of the sandbox) and holds OSTRA's configuration servers in the
"ostrahost-info" attribute of the tree's top, which the agent finds by walking up from its own entry.
Only the proxy user reads anything. Returns the running slapd (its stderr is the operations log).
"""
import json
import subprocess

YRD_CONF = "/etc/opt/vorlin/Grovex/conf/yrd.conf"
CRED_TOOL = "/opt/vorlin/credkeep/bin/ck_fetch_bind_cred"
PROXY_USER, PROXY_PASSWORD = "cn=proxy,o=corp", "s3cret"
SERVER_HOST = "localhost"  # yrd.conf's server name: the agent's entry and where it dials the directory

_SCHEMA = """dn: cn=ostra,cn=schema,cn=config
objectClass: olcSchemaConfig
cn: ostra
olcAttributeTypes: ( 1.3.6.1.4.1.55555.1.1 NAME 'ostrahost-info' EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
olcObjectClasses: ( 1.3.6.1.4.1.55555.2.2 NAME 'ostraHostInfoHolder' SUP top AUXILIARY MAY ostrahost-info )
"""


def _core_schema():
    text = open("/etc/ldap/schema/core.ldif", encoding="utf-8").read()
    return text[text.index("dn: "):]


def ldifs(state_dir, ca, cert, key, config_servers, attribute=None):
    """The directory's configuration and data as LDIF texts (for slapadd -n 0 and -n 1): slapd keeps
    its database and pid file under state_dir and serves LDAPS with the given PEM files. attribute:
    the raw "ostrahost-info" value (default: the JSON of config_servers); None in config_servers'
    place leaves the attribute out."""
    config = (f"dn: cn=config\nobjectClass: olcGlobal\ncn: config\nolcPidFile: {state_dir}/slapd.pid\n"
              f"olcTLSCACertificateFile: {ca}\nolcTLSCertificateFile: {cert}\n"
              f"olcTLSCertificateKeyFile: {key}\n\n"
              "dn: cn=module{0},cn=config\nobjectClass: olcModuleList\ncn: module{0}\n"
              "olcModulePath: /usr/lib/ldap\nolcModuleLoad: back_mdb\n\n"
              "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n"
              + _core_schema() + "\n" + _SCHEMA +
              "\ndn: olcDatabase={1}mdb,cn=config\nobjectClass: olcDatabaseConfig\nobjectClass: olcMdbConfig\n"
              f"olcDatabase: {{1}}mdb\nolcSuffix: o=corp\nolcDbDirectory: {state_dir}/data\nolcDbMaxSize: 16777216\n"
              f"olcAccess: {{0}}to * by dn.exact=\"{PROXY_USER}\" read by * auth\n")
    if attribute is None and config_servers is not None:
        attribute = json.dumps({"configServers": config_servers})
    data = ("dn: o=corp\nobjectClass: organization\nobjectClass: ostraHostInfoHolder\no: corp\n"
            + (f"ostrahost-info: {attribute}\n" if attribute is not None else "") +
            f"\ndn: {PROXY_USER}\nobjectClass: person\ncn: proxy\nsn: proxy\nuserPassword: {PROXY_PASSWORD}\n")
    return config, data


def install(sb, certs, config_servers, attribute=None):
    """Lays out the agent's side and starts slapd. attribute: as for ldifs()."""
    d = sb.scratch / "slapd"
    (d / "slapd.d").mkdir(parents=True)
    (d / "data").mkdir()
    config, data = ldifs(d, certs.ca, certs.server_cert, certs.server_key, config_servers, attribute)
    for db, name, text in (("0", "config.ldif", config), ("1", "data.ldif", data)):
        (d / name).write_text(text)
        subprocess.run(["/usr/sbin/slapadd", "-q", "-n", db, "-F", str(d / "slapd.d"), "-l", str(d / name)],
                       check=True, capture_output=True)

    sb.write(YRD_CONF, f"yrd.server-name={SERVER_HOST}\nyrd.server-context=OU=srv.O=corp\nbase.tree-name=TREE1\n")
    cred = sb.fake(CRED_TOOL, default_exit=1)
    cred.on("username", stdout=PROXY_USER + "\n")
    cred.on("password", stdout=PROXY_PASSWORD + "\n")

    # -d 256: foreground, every operation logged on standard error.
    slapd = sb.start(["/usr/sbin/slapd", "-F", str(d / "slapd.d"), "-h", "ldaps:///", "-d", "256"], name="slapd")
    slapd.wait_output("slapd starting")
    return slapd
