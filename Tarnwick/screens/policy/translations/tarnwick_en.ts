<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Localizable</name>
    <message>
        <source>title_advert_setting</source>
        <translation>Advertising</translation>
    </message>
    <message>
        <source>summary_advert_setting</source>
        <translation>Blocks ad networks</translation>
    </message>
    <message>
        <source>info_advert</source>
        <translation>Stops connections to advertising networks that fill pages and apps with ads and follow you between them.</translation>
    </message>
    <message>
        <source>title_profile_setting</source>
        <translation>Profiling</translation>
    </message>
    <message>
        <source>summary_profile_setting</source>
        <translation>Blocks trackers that build a profile of you</translation>
    </message>
    <message>
        <source>info_profile</source>
        <translation>Stops analytics and tracking services that record what you do to build a profile of you.</translation>
    </message>
    <message>
        <source>title_crypto_setting</source>
        <translation>Cryptomining</translation>
    </message>
    <message>
        <source>summary_crypto_setting</source>
        <translation>Blocks in-browser miners</translation>
    </message>
    <message>
        <source>info_crypto</source>
        <translation>Stops scripts and programs that mine cryptocurrency with your computer's processor without asking.</translation>
    </message>
    <message>
        <source>title_phishing_setting</source>
        <translation>Phishing &amp; Malware</translation>
    </message>
    <message>
        <source>summary_phishing_setting</source>
        <translation>Blocks sites that steal logins or spread malware</translation>
    </message>
    <message>
        <source>info_phishing</source>
        <translation>Stops connections to sites known to imitate real services to steal passwords, or to hand out malicious software.</translation>
    </message>
    <message>
        <source>title_facebook_setting</source>
        <translation>Facebook</translation>
    </message>
    <message>
        <source>summary_facebook_setting</source>
        <translation>Blocks Facebook and its trackers</translation>
    </message>
    <message>
        <source>info_face</source>
        <translation>Stops connections to Facebook's services, including the buttons and pixels that follow you on other sites.</translation>
    </message>
    <message>
        <source>title_darkweb_setting</source>
        <translation>Dark Web</translation>
    </message>
    <message>
        <source>summary_darkweb_setting</source>
        <translation>Blocks anonymising networks</translation>
    </message>
    <message>
        <source>info_dark</source>
        <translation>Stops connections to Tor and other anonymising networks that malware uses to hide where it sends your data.</translation>
    </message>
    <message>
        <source>title_forensic_setting</source>
        <translation>Forensics</translation>
    </message>
    <message>
        <source>summary_forensic_setting</source>
        <translation>Blocks forensic data collection</translation>
    </message>
    <message>
        <source>info_forensic</source>
        <translation>Stops tools that gather forensic details of this computer and send them away.</translation>
    </message>
    <message>
        <source>title_geography_setting</source>
        <translation>Geofence</translation>
    </message>
    <message>
        <source>summary_geography_setting</source>
        <translation>Blocks the countries you choose</translation>
    </message>
    <message>
        <source>info_geo</source>
        <translation>Stops connections to addresses located in the countries listed on the Geofence screen.</translation>
    </message>
    <message>
        <source>title_tiktok_setting</source>
        <translation>TikTok</translation>
    </message>
    <message>
        <source>summary_tiktok_setting</source>
        <translation>Blocks TikTok and its trackers</translation>
    </message>
    <message>
        <source>info_tiktok</source>
        <translation>Stops connections to TikTok's services and the trackers it places in other apps and sites.</translation>
    </message>
    <message>
        <source>title_homograph_setting</source>
        <translation>Homograph Attacks</translation>
    </message>
    <message>
        <source>summary_homograph_setting</source>
        <translation>Blocks look-alike domain names</translation>
    </message>
    <message>
        <source>info_homo</source>
        <translation>Stops domain names that use look-alike letters from other alphabets to pass for a name you trust.</translation>
    </message>
    <message>
        <source>title_ransomware_setting</source>
        <translation>Ransomware</translation>
    </message>
    <message>
        <source>summary_ransomware_setting</source>
        <translation>Blocks ransomware and spyware servers</translation>
    </message>
    <message>
        <source>info_ransom</source>
        <translation>Stops connections to servers that ransomware and spyware use to take orders or carry off your files.</translation>
    </message>
    <message>
        <source>title_botnet_setting</source>
        <translation>Botnets</translation>
    </message>
    <message>
        <source>summary_botnet_setting</source>
        <translation>Blocks botnet command servers</translation>
    </message>
    <message>
        <source>info_botnet</source>
        <translation>Stops connections to the servers that control networks of hijacked computers.</translation>
    </message>
    <message>
        <source>title_suspect_setting</source>
        <translation>Suspicious Domains</translation>
    </message>
    <message>
        <source>summary_suspect_setting</source>
        <translation>Blocks newly seen and suspicious domains</translation>
    </message>
    <message>
        <source>info_suspect</source>
        <translation>Stops connections to domains with a poor reputation, such as names registered only days ago.</translation>
    </message>
    <message>
        <source>title_gateway_setting</source>
        <translation>Gateway</translation>
    </message>
    <message>
        <source>summary_gateway_setting</source>
        <translation>Checks the network gateway</translation>
    </message>
    <message>
        <source>info_gateway</source>
        <translation>Watches the network gateway for signs that someone is intercepting your traffic.</translation>
    </message>
    <message>
        <source>title_shell_setting</source>
        <translation>Shell Scripts</translation>
    </message>
    <message>
        <source>summary_shell_setting</source>
        <translation>Blocks network use by shell scripts</translation>
    </message>
    <message>
        <source>info_shell</source>
        <translation>Stops shell scripts from reaching the network, a common way for malware to fetch more of itself.</translation>
    </message>
    <message>
        <source>title_tarnwick_setting</source>
        <translation>Tarnwick Threat Intelligence</translation>
    </message>
    <message>
        <source>summary_tarnwick_setting</source>
        <translation>Blocks threats our research has found</translation>
    </message>
    <message>
        <source>info_tarnwick</source>
        <translation>Stops connections to hosts that Tarnwick's own threat research has found to be dangerous.</translation>
    </message>
    <message>
        <source>title_execute_setting</source>
        <translation>Remote Execution</translation>
    </message>
    <message>
        <source>summary_execute_setting</source>
        <translation>Blocks downloaded programs from connecting</translation>
    </message>
    <message>
        <source>info_execute</source>
        <translation>Stops programs that were downloaded and started without your knowledge from reaching the network.</translation>
    </message>
</context>
</TS>
