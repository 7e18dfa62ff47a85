
=== 01-inputs.pfelk
# 01-inputs.pfelk
################################################################################
# Version: 23.08                                                               #
# Required: True                                                               #
# Description: Sets the type, port to listen, and initial grok pattern.        #
################################################################################
#
input {
  ### Firewall ###
  syslog {
    id => "pfelk-firewall-0001"
    type => "firewall"
    port => 5140
    syslog_field => "message"
    ecs_compatibility => v1
    grok_pattern => "<%{POSINT:[log][syslog][priority]}>%{GREEDYDATA:pfelk}"
    #ssl => true
    #ssl_certificate_authorities => ["/etc/logstash/ssl/YOURCAHERE.crt"]
    #ssl_certificate => "/etc/logstash/ssl/SERVER.crt"
    #ssl_key => "/etc/logstash/ssl/SERVER.key"
    #ssl_verify_mode => "force_peer"
    tags => ["pfelk"]
  }
}
# 
filter {
  grok {
    patterns_dir => [ "/etc/pfelk/patterns" ]
    match => [ "pfelk", "%{PFELK}" ]
  }
#### RFC 5424 Date/Time Format ####
  date {
    match => [ "[event][created]", "MMM  d HH:mm:ss", "MMM dd HH:mm:ss", "ISO8601" ]
    target => "[event][created]"
  }
}

=== 02-firewall.pfelk
# 02-firewall.pfelk
################################################################################
# Version: 23.09                                                               #
# Required: True                                                               #
# Description: Enriches pf (firewall) logs (OPNsense/pfSense) 		       #
#                                                                              #
################################################################################
#
filter {
### filterlog ###
  if [log][syslog][appname] =~ /^filterlog$/ {
    mutate {
      add_tag => "firewall"
      add_field => { "[event][dataset]" => "pfelk.firewall" }
      replace => { "[log][syslog][appname]" => "firewall" }
      copy => { "filter_message" => "pfelk_csv" }
    }
    mutate {
      strip => "pfelk_csv"
      split => { "pfelk_csv" => "," }
    }

    # [Common Fields]
    # rule.id, pf.rule.subid, pf.anchor, rule.uuid, interface.name, event.reason, event.action, network.direction, network.type
    # [Not ECS compliant fields] pf.rule.subid, 
    mutate {
      add_field => {
        "[rule][id]" =>		  "%{[pfelk_csv][0]}"
        "[pf][rule][subid]" =>    "%{[pfelk_csv][1]}"
        "[pf][anchor]" =>	  "%{[pfelk_csv][2]}"
        "[rule][uuid]" =>         "%{[pfelk_csv][3]}"
        "[interface][name]" =>    "%{[pfelk_csv][4]}"
        "[event][reason]" =>      "%{[pfelk_csv][5]}"
        "[event][action]" =>      "%{[pfelk_csv][6]}"
        "[network][direction]" => "%{[pfelk_csv][7]}"
        "[network][type]" =>      "%{[pfelk_csv][8]}"
      }
    }
    # [IPv4]
    # [ECS compliant fields] network.iana_number, network.protocol, source.ip, destination.ip
    # [Not ECS compliant fields] pf.tos, pf.ecn, pf.ttl, pf.id, pf.offest, pf.flags, pf.packet.length
    if [network][type] == "4" {
      mutate {
      add_field => {
          "[pf][tos]" =>	       "%{[pfelk_csv][9]}"
          "[pf][ecn]" =>	       "%{[pfelk_csv][10]}"
          "[pf][ttl]" =>	       "%{[pfelk_csv][11]}"
          "[pf][id]" =>		       "%{[pfelk_csv][12]}"
          "[pf][offset]" =>	       "%{[pfelk_csv][13]}"
          "[pf][flags]" =>	       "%{[pfelk_csv][14]}"
          "[network][iana_number]" =>   "%{[pfelk_csv][15]}"
          "[network][protocol]" =>    "%{[pfelk_csv][16]}"
          "[pf][packet][length]" =>    "%{[pfelk_csv][17]}"
          "[source][ip]" =>	       "%{[pfelk_csv][18]}"
          "[destination][ip]" =>       "%{[pfelk_csv][19]}"
        }
      }
      # [TCP]
      # [ECS compliant fields] source.port, destingation.port
      # [Not ECS compliant fields] pd.data_length, pf.tcp.flags, pf.tcp..sequence_number, pf.tcp..ack, pf.tcp..window, pf.tcp.urg, pf.tcp.options
      if [network][protocol] == "tcp" {
        mutate {
          add_field => {
            "[source][port]" =>			"%{[pfelk_csv][20]}"
            "[destination][port]" =>		"%{[pfelk_csv][21]}"
            "[pf][data_length]" =>		"%{[pfelk_csv][22]}"
            "[pf][tcp][flags]" =>		"%{[pfelk_csv][23]}"
            "[pf][tcp][sequence_number]" =>     "%{[pfelk_csv][24]}"
            "[pf][tcp][ack]" =>		        "%{[pfelk_csv][25]}"
            "[pf][tcp][window]" =>		"%{[pfelk_csv][26]}"
            "[pf][tcp][urg]" =>			"%{[pfelk_csv][27]}"
            "[pf][tcp][options]" =>	        "%{[pfelk_csv][28]}"
          }
        }
      }
      # [UDP]
      # [ECS compliant fields] source.port, destination.port 
      # [Not ECS compliant fields] pf.data_length
      if [network][protocol] == "udp" {
        mutate {
          add_field => {
            "[source][port]" =>	        "%{[pfelk_csv][20]}"
            "[destination][port]" =>	"%{[pfelk_csv][21]}"
            "[pf][data_length]" =>	"%{[pfelk_csv][22]}"
          }
        }
      }
    }
    # [IPv6]
    # [ECS compliant fields] network.iana_number, network.protocol, source.ip, destination.ip
    # [Not ECS compliant fields] pf.class, pf.flow, pf.hoplimit, pf.packet.length
    if [network][type] == "6" {
      mutate {
        add_field => {
            "[pf][class]" =>              "%{[pfelk_csv][9]}"
            "[pf][flow]" =>		  "%{[pfelk_csv][10]}"
            "[pf][hoplimit]" =>		  "%{[pfelk_csv][11]}"
            "[network][protocol]" =>      "%{[pfelk_csv][12]}"
            "[network][iana_number]" =>	  "%{[pfelk_csv][13]}"
            "[pf][packet][length]" =>	  "%{[pfelk_csv][14]}"
            "[source][ip]" =>		  "%{[pfelk_csv][15]}"
            "[destination][ip]" =>	  "%{[pfelk_csv][16]}"
        }
      }
      # [TCP]
      # [ECS compliant fields] source.port, destination.port
      # [Not ECS compliant fields] pf.data_length, pf.tcp.flags, pf.tcp..sequence_number, pf.tcp..ack, pf.tcp..window, pf.tcp.urg, pf.tcp.options
      if [network][protocol] == "tcp" {
        mutate {
          add_field => {
            "[source][port]" =>			"%{[pfelk_csv][17]}"
            "[destination][port]" =>		"%{[pfelk_csv][18]}"
            "[pf][data_length]" =>		"%{[pfelk_csv][19]}"
            "[pf][tcp][flags]" =>		"%{[pfelk_csv][20]}"
            "[pf][tcp][sequence_number]" =>     "%{[pfelk_csv][21]}"
            "[pf][tcp][ack]" =>			"%{[pfelk_csv][22]}"
            "[pf][tcp][window]" =>		"%{[pfelk_csv][23]}"
            "[pf][tcp][urg]" =>			"%{[pfelk_csv][24]}"
            "[pf][tcp][options]" =>		"%{[pfelk_csv][25]}"
          }
        }
      }
      # [UDP]
      # [ECS compliant fields] source.port, destination.port
      # [Not ECS compliant fields] pf.data_length
      if [network][protocol] == "udp" {
        mutate {
          add_field => {
            "[source][port]" =>		"%{[pfelk_csv][17]}"
            "[destination][port]" =>	"%{[pfelk_csv][18]}"
            "[pf][data_length]" =>	"%{[pfelk_csv][19]}"
          }
        }
      }
    }
    # [ECS] Rename values/fields for ECS compliance
    if [network][direction] =~ /^out$/ {
      mutate {
        rename => { "[pf][data_length]" => "[destination][bytes]" }
        rename => { "[pf][packet][length]" => "[destination][packets]" }
       }
    }
    if [network][direction] =~ /^in$/ {
      mutate {
        rename => { "[pf][data_length]" => "[source][bytes]" }
        rename => { "[pf][packet][length]" => "[source][packets]" }
      }
    }
    if [network][type] == "4" {
      mutate {
        update => { "[network][type]" => "ipv4" }
      }
    }
    if [network][type] == "6" {
      mutate {
	update => { "[network][type]" => "ipv6" }
      }
    }
    if [network][direction] =~ /^in$/ {
      mutate {
	update => { "[network][direction]" => "ingress" }
      }
    }
    if [network][type] =~ /^out$/ {
      mutate {
	update => { "[network][type]" => "egress" }
      }
    }
  }
}

=== 05-apps.pfelk
# 05-apps.pfelk
################################################################################
# Version: 24.09                                                               #
# Required: True                                                               #
# Description: Parses events based on process.name and further enriches events #
#                                                                              #
################################################################################
#
filter {
  ### captive portal ###
  # Rename pfSense captive portal log from logportalauth to captiveportal
  if [log][syslog][appname] =~ /^logportalauth/ {
    mutate {
      replace => { "[log][syslog][appname]" => "captiveportal" }
    }
  }
  if [log][syslog][appname] =~ /^captiveportal/ {
    mutate {
      add_tag => "captive" 
      add_field => { "[event][dataset]" => "pfelk.captive" }
      rename => { "filter_message" => "captiveportalmessage" }
    }
    grok {
      patterns_dir => [ "/etc/pfelk/patterns" ]
      match => [ "captiveportalmessage", "%{CAPTIVEPORTAL}" ]
    }
  }
  ### dhcpd ### 
  ## Depreciated - see KEADHCP ###
  if [log][syslog][appname] =~ /^dhcpd$/ {
    mutate {
      add_tag => [ "dhcp", "dhcpdv4" ]
      add_field => { "[event][dataset]" => "pfelk.dhcp" }
      replace => { "[log][syslog][appname]" => "dhcp" }
    }
    grok {
      patterns_dir => [ "/etc/pfelk/patterns" ]
      match => [ "filter_message", "%{DHCPD}"]
    }
  }
  ### dpinger ###
  if [log][syslog][appname] =~ /^dpinger/ {
    mutate {
      add_tag => "dpinger"
      add_field => { "[event][dataset]" => "pfelk.dpinger" }
    }
  }
  ### haproxy ###
  if [log][syslog][appname] =~ /^haproxy/ {
    mutate {
      add_tag => "haproxy"
      add_field => { "[event][dataset]" => "pfelk.haproxy" }
    }
    grok {
      patterns_dir => [ "/etc/pfelk/patterns" ]
      match => [ "filter_message", "%{HAPROXY}" ]
    }
  }
  ### kea-dhcp4 ###
  ### In-progress ###
  if [log][syslog][appname] =~ /^kea-dhcp4$/ {
    mutate {
      add_tag => [ "kea-dhcp", "dhcp4" ]
      add_field => { "[event][dataset]" => "pfelk.kea-dhcp4" }
      replace => { "[log][syslog][appname]" => "kea-dhcp" }
    }
    grok {
      patterns_dir => [ "/etc/pfelk/patterns" ]
      match => [ "filter_message", "%{KEADHCP4}"]
    }
  }
  ### kea-dhcp6 ###
  ### In-progress ###
  if [log][syslog][appname] =~ /^kea-dhcp6$/ {
    mutate {
      add_tag => [ "kea-dhcp", "dhcp6" ]
      add_field => { "[event][dataset]" => "pfelk.kea-dhcp6" }
      replace => { "[log][syslog][appname]" => "kea-dhcp" }
    }
    grok {
      patterns_dir => [ "/etc/pfelk/patterns" ]
      match => [ "filter_message", "%{KEADHCP6}"]
    }
  }
  ### nginx ###
  if [log][syslog][appname] =~ /^nginx/ {
    mutate {
      add_tag => "nginx"
      add_field => { "[event][dataset]" => "pfelk.nginx" }
      replace => { "[log][syslog][appname]" => "nginx" }
    }
    grok {
      patterns_dir => [ "/etc/pfelk/patterns" ]
      match => { "filter_message" => "%{NGINX}" }
    }
  }
  ### openvpn ###
  if [log][syslog][appname] =~ /^openvpn/ {
    mutate {
      add_tag => "openvpn"
      add_field => { "[event][dataset]" => "pfelk.openvpn" }
    }
    grok {
      patterns_dir => [ "/etc/pfelk/patterns" ]
      match => [ "filter_message", "%{OPENVPN}" ]
    }
    if "openvpn" in [tags] {
      mutate {
        replace => [ "[log][syslog][appname]", "openvpn" ]
      }
    }
  }
  ### named ###
  if [log][syslog][appname] =~ /^named/ {
    mutate {
      add_tag => "bind9"
      add_field => { "[event][dataset]" => "pfelk.bind9" }
    }
    grok {
     #patterns_dir => [ "/etc/pfelk/patterns" ]
     match => [ "filter_message", "%{BIND9}" ]
    }
  }
  ### ntpd ###
  if [log][syslog][appname] =~ /^ntpd/ {
    mutate {
      add_tag => "ntpd"
      add_field => { "[event][dataset]" => "pfelk.ntpd" }
    }
  }
  ### php-fpm ###
  if [log][syslog][appname] =~ /^php-fpm/ {
    mutate {
      add_tag => "web_portal"
      add_field => { "[event][dataset]" => "pfelk.webportal" }
    }
    grok {
      patterns_dir => [ "/etc/pfelk/patterns" ]
      match => { "filter_message" => "%{PF_APP} %{PF_APP_DATA}" }
    }
    mutate {
      lowercase => [ "[pf][app][action]" ]
    }
  }
  ### snort ###
  if [log][syslog][appname] =~ /^snort/ {
    mutate {
      add_tag => "snort"
      add_field => { "[event][dataset]" => "pfelk.snort" }
      add_field => { "[event][category]" => "intrusion_detection" }
      add_field => { "[agent][type]" => "snort" }
    }
    grok {
      patterns_dir => [ "/etc/pfelk/patterns" ]
      match => [ "filter_message", "%{SNORT}" ]
    }
  }
  ### suricata ###
  if [log][syslog][appname] =~ /^suricata$/ {
    if [filter_message] =~ /^{.*}$/ {
      json {
        source => "filter_message"
        target => "[suricata][eve]"
        add_tag => "suricata_json"
      }
    }
    if [suricata][eve][src_ip] and ![source][ip] {
      mutate {
        add_field => { "[source][ip]" => "%{[suricata][eve][src_ip]}" }
      }
    }
    if [suricata][eve][dest_ip] and ![destination][ip] {
      mutate {
        add_field => { "[destination][ip]" => "%{[suricata][eve][dest_ip]}" }
      }
    }
    if [suricata][eve][src_port] and ![source][port] {
      mutate {
        add_field => { "[source][port]" => "%{[suricata][eve][src_port]}" }
      }
    }
    if [suricata][eve][dest_port] and ![destination][port] {
      mutate {
        add_field => { "[destination][port]" => "%{[suricata][eve][dest_port]}" }
        add_field => { "[threatintel][indicator][ip]" => "%{[source][ip]} %{[suricata][eve][http][url]}" }
      }
    }
    if "suricata_json" not in [tags] {
      grok {
        patterns_dir => [ "/etc/pfelk/patterns" ]
        match => [ "filter_message", "%{SURICATA}" ]
      }
    }
    mutate {
      remove_tag => "suricata_json"
      add_tag => "suricata"
      add_field => { "[event][dataset]" => "pfelk.suricata" }
    }
  }
  ### squid ###
  if [log][syslog][appname] == "(squid-1)" {
    mutate {
      replace => [ "[log][syslog][appname]", "squid" ]
      add_field => { "[event][dataset]" => "pfelk.squid" }
    }
    if [filter_message] =~ /^{.*}$/ {
      json {
        source => "filter_message"
        add_tag => "squid_json"
      }
    }
    if "squid_json" not in [tags] {
      grok {
        patterns_dir => [ "/etc/pfelk/patterns" ]
        match => [ "filter_message", "%{SQUID}" ]
      }  
    }    
  ### squid ECS => Built-in SIEM JSON ###
    if "squid_json" in [tags] {
      grok {
        match => [ "[url][original]", "%{URIPROTO}://%{URIHOST:referer_domain}%{GREEDYDATA:[url][path]}" ]
      }
      mutate {
        rename => { "[http][response][body][status_code]" => "[http][response][status_code]" }
        rename => { "referer_domain" => "[url][domain]" }
      }
    }
    mutate {
      remove_tag => "squid_json"
      add_tag => "squid"
    }
  }
  ### unbound ###
  if [log][syslog][appname] =~ /^unbound/ {
    mutate {
      add_tag => "unbound"
      add_field => { "[event][dataset]" => "pfelk.unbound" }
    }
    grok {
      patterns_dir => [ "/etc/pfelk/patterns" ]
      match => [ "filter_message", "%{UNBOUND}" ]
    }
  ### unbound ECS => Built-in SIEM ###
    grok { 
      match => [ "[dns][question][name]", "(\.)?(?<[dns][question][registered_domain]>[^.]+\.[^.]+)$" ] 
      add_tag => "unbound-registered_domain"
    }
    if "unbound-registered_domain" not in [tags] {
      grok { 
        match => [ "[dns][question][name]", "(?<[dns][question][registered_domain]>[^.]+\.[^.]+)$" ] 
      }
    }
    grok {
      match => [ "[dns][question][name]", "(\.)?(?<[dns][question][top_level_domain]>[^.]+)$" ]
    }

    mutate {
      remove_tag => "unbound-registered_domain"
    }
  }
}

=== 20-interfaces.pfelk
# 20-interfaces.pfelk
################################################################################
# Version: 23.08                                                               #
# Required: False - Optional                                                   #
# Description: Adds interface.alias and network.name based on interface.name   #
# The interface.alias and network.name fields may be amended as desired        #
################################################################################
#
### firewall-1 ###
filter {
### Change first.network.local to pfSesne or OPNsense host name ###
  if [log][syslog][hostname] == "first.network.local" {
    ### Change interface as desired ###
    if [interface][name] =~ /^igb0$/ {
      mutate {
        add_field => { "[interface][alias]" => "WAN" }
        add_field => { "[network][name]" => "FiOS" }
      }
    }
    ### Change interface as desired ###
    if [interface][name] =~ /^igb1$/ {
      mutate {
        add_field => { "[interface][alias]" => "LAN" }
        add_field => { "[network][name]" => "Home Network" }
      }
    }
    ### Change interface as desired ###
    if [interface][name] =~ /^igb2$/ {
      mutate {
        add_field => { "[interface][alias]" => "DMZ" }
        add_field => { "[network][name]" => "Exposed Network" }
      }
    }
    ### Change interface as desired ###
    if [interface][name] =~ /^ix0$/ {
      mutate {
        add_field => { "[interface][alias]" => "LAN" }
        add_field => { "[network][name]" => "Home Network" }
      }
    }
    ### Change interface as desired ###
    if [interface][name] =~ /^ix2$/ {
      mutate {
        add_field => { "[interface][alias]" => "DEV" }
        add_field => { "[network][name]" => "Test Network" }
      }
    }
    ### Change interface as desired ###
    if [interface][name] =~ /^ix0_vlan300$/ {
      mutate {
        add_field => { "[interface][alias]" => "WiFi" }
        add_field => { "[network][name]" => "WiFi Network" }
      }
    }
    ### Change interface as desired ###
    if [interface][name] =~ /^ix0_vlan500$/ {
      mutate {
        add_field => { "[interface][alias]" => "IoT" }
        add_field => { "[network][name]" => "IoT  Network" }
      }
    }
    ### Change interface as desired ###
    if [interface][name] =~ /^ix0_vlan3000$/ {
      mutate {
        add_field => { "[interface][alias]" => "WiFi" }
        add_field => { "[network][name]" => "Guest Network" }
      }
    }
    ### Change interface as desired ###
    if [interface][name] =~ /^lo0$/ {
      mutate {
        add_field => { "[interface][alias]" => "Link-Local" }
        update => { "[network][direction]" => "%{[network][direction]}bound" }
        update => { "[network][type]" => "ipv%{[network][type]}" }
      }
    }
    ### Fallback interface ###
    if ![interface][alias] and [interface][name] {
        mutate {
          add_field => { "[interface][alias]" => "%{[interface][name]}" }
          add_field => { "[network][name]" => "%{[interface][name]}" }
      }
    }
  }
}
### firewall-2 ###
filter {
### Change first.network.local to pfSesne or OPNsense host name ###
  if [log][syslog][hostname] == "second.network.local" {
    ### Change interface as desired ###
    if [interface][name] =~ /^igb0$/ {
      mutate {
        add_field => { "[interface][alias]" => "WAN" }
        add_field => { "[network][name]" => "FiOS" }
      }
    }
    ### Change interface as desired ###
    if [interface][name] =~ /^igb1$/ {
      mutate {
        add_field => { "[interface][alias]" => "LAN" }
        add_field => { "[network][name]" => "Home Network" }
      }
    }
    ### Change interface as desired ###
    if [interface][name] =~ /^igb2$/ {
      mutate {
        add_field => { "[interface][alias]" => "DEV" }
        add_field => { "[network][name]" => "Lab" }
      }
    }
    ### Change interface as desired ###
    if [interface][name] =~ /^igb3$/ {
      mutate {
        add_field => { "[interface][alias]" => "DMZ" }
        add_field => { "[network][name]" => "Exposed Network" }
      }
    }
    ### Change interface as desired ###
    if [interface][name] =~ /^igb1_vlan2000$/ {
      mutate {
        add_field => { "[interface][alias]" => "VLAN" }
        add_field => { "[network][name]" => "Isolated Network" }
      }
    }
    ### Change interface as desired ###
    if [interface][name] =~ /^lo0$/ {
      mutate {
        add_field => { "[interface][alias]" => "Link-Local" }
        update => { "[network][direction]" => "%{[network][direction]}bound" }
        update => { "[network][type]" => "ipv%{[network][type]}" }
      }
    }
    ### Fallback interface ###
    if ![interface][alias] and [interface][name] {
        mutate {
          add_field => { "[interface][alias]" => "%{[interface][name]}" }
          add_field => { "[network][name]" => "%{[interface][name]}" }
      }
    }
  }
}

=== 30-geoip.pfelk
# 30-geoip.pfelk
################################################################################
# Version: 24.10                                                               #
# Required: False - Optional                                                   #
# Description: Enriches source.ip and destination.ip fields with GeoIP data    #
# For MaxMind, remove all instances of "#MMR#" or leave for built-in GeoIP     #
################################################################################
#
#################
### pf LOGS ###
filter {
  if "pfelk" in [tags] {
    if [source][ip] {
      ### Check if source.ip address is private
      cidr {
        address => [ "%{[source][ip]}" ]
        network => [ "0.0.0.0/32", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "fe80::/10", "fc00::/7", "ff00::/8", "::1/128", "::" ]
        add_tag => "IP_Private_Source"
      }
      if "IP_Private_Source" not in [tags] {
        geoip {
          source => "[source][ip]"
#MMR#          database => "/usr/share/GeoIP/GeoLite2-City.mmdb"
        }
        geoip {
          source => "[source][ip]"
          default_database_type => 'ASN'
#MMR#          database => "/usr/share/GeoIP/GeoLite2-ASN.mmdb"
        }
        mutate {
          add_tag => "GeoIP_Source"
        }
      }
    }
    if [destination][ip] {
      ### Check if destination.ip address is private
      cidr {
        address => [ "%{[destination][ip]}" ]
        network => [ "0.0.0.0/32", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "fe80::/10", "fc00::/7", "ff00::/8", "::1/128", "::" ]
        add_tag => "IP_Private_Destination"
      }
      if "IP_Private_Destination" not in [tags] {
        geoip {
          source => "[destination][ip]"
#MMR#          database => "/usr/share/GeoIP/GeoLite2-City.mmdb"
#ECSv8#          target => "[destination]"
        }
        geoip {
          source => "[destination][ip]"
          default_database_type => 'ASN'
#MMR#          database => "/usr/share/GeoIP/GeoLite2-ASN.mmdb"
        }
        mutate {
          add_tag => "GeoIP_Destination"
        }
      }
    }
  }
###########################
  ### haproxy / ngnix ###
  if "haproxy" in [tags] or "nginx" in [tags] {
    if [client][ip] {
     # Check if client.ip address is private
      cidr {
        address => [ "%{[client][ip]}" ]
        network => [ "0.0.0.0/32", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "fe80::/10", "fc00::/7", "ff00::/8", "::1/128", "::" ]
        add_tag => "IP_Private_Proxy"
      }
      if "IP_Private_Proxy" not in [tags] {
        geoip {
          source => "[client][ip]"
#MMR#          database => "/usr/share/GeoIP/GeoLite2-City.mmdb"
        }
        geoip {
          source => "[client][ip]"
          default_database_type => 'ASN'
#MMR#          database => "/usr/share/GeoIP/GeoLite2-ASN.mmdb"
       }
        mutate {
          add_tag => "GeoIP_Source"
        }
      }
    }
  }
###################
  ### openvpn ###
  if "openvpn" in [tags] {
    if [openvpn][client][ip] {
     # Check if client.ip address is private
      cidr {
        address => [ "%{[openvpn][client][ip]}" ]
        network => [ "0.0.0.0/32", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "fe80::/10", "fc00::/7", "ff00::/8", "::1/128", "::" ]
        add_tag => "IP_Private_OpenVPN"
      }
      if "IP_Private_Proxy_OpenVPN" not in [tags] {
        geoip {
          source => "[openvpn][client][ip]"
#MMR#          database => "/usr/share/GeoIP/GeoLite2-City.mmdb"
        }
        geoip {
          source => "[openvpn][client][ip]"
          default_database_type => 'ASN'
#MMR#          database => "/usr/share/GeoIP/GeoLite2-ASN.mmdb"
       }
        mutate {
          add_tag => "GeoIP_Client_OpenVPN"
        }
      }
    }
  }
}

=== 35-rules-desc.pfelk
# 35-rules-desc.pfelk
################################################################################
# Version: 23.08                                                               #
# Required: No - Optional                                                      #
# Description: Checks for the presense of the rule_number field, if present    #
# runs translates the rule_number into a referenced description.               #
################################################################################
#
filter {
  if "firewall" in [tags] {
    if [rule][id] {
      translate {
        source => "[rule][id]"
        target => "[rule][name]"
        dictionary_path => "/etc/pfelk/databases/rule-names.csv"
        refresh_interval => 60
        refresh_behaviour => replace
        fallback => "%{[rule][id]}"
      }
      mutate {
        add_field => { "[rule][description]" => "%{[interface][alias]}: %{[rule][name]}" }
      }
    }
  }
}

=== 36-ports-desc.pfelk
# 36-ports-desc.pfelk
################################################################################
# Version: 23.08                                                               #
# Required: False - Optional                                                   #
# Description: Checks for the presense of the port field, if present runs      #
# translates the port into a referenced description.                           #
################################################################################
#
filter {
  if "firewall" in [tags] {
    if [network][iana_number] {
      translate {
        source => "[network][iana_number]"
        target => "[network][application]"
        dictionary_path => "/etc/pfelk/databases/service-names-port-numbers.csv"
        refresh_interval => 300
        refresh_behaviour => replace
        #fallback => "%{[network][iana_number]}"
      }
    }
  }
}

=== 37-enhanced_user_agent.pfelk
# 37-enhanced_user_agent.pfelk
################################################################################
# Version: 23.08                                                               #
# Required: False - Optional                                                   #
# Description: enriches user_agent.original field for suricata/squid logs      #
#                                                                              #
################################################################################
#
filter {
  if [user_agent][original] {
    ruby {
      code => "
        http_useragent = event.get('[user_agent][original]')
        event.set('[user_agent][meta][total_length]', http_useragent.length)
      "
      tag_on_exception => "_rubyexception-all-http_user_agent_parsing"
    }
    useragent {
      source => "[user_agent][original]"
      target => "user_agent"
      # Add field if successful for checking later
      add_field => { "[@metadata][ua_parse]" => "true" }
    }
    # UA to new ECS
    if [@metadata][ua_parse] == "true" {
      if [user_agent][os_major] and [user_agent][os_minor] and [user_agent][patch] {
        mutate {
          convert => {
            "[user_agent][os_major]" => "string"
            "[user_agent][os_minor]" => "string"
            "[user_agent][patch]" => "string"
          }
          remove_field => ["[user_agent][os][version]"]
        }
#        mutate {
#          add_field => {
#            "[user_agent][os][version]" => "%{[user_agent][os_major]}.%{[user_agent][os_minor]}-%{[user_agent][patch]}"
#          }
#        }
      }
      mutate {
        rename => {
          "[user_agent][os]" => "[user_agent][os][full]"
          "[user_agent][os_name]" => "[user_agent][os][name]"
          "[user_agent][device]" => "[user_agent][device][name]"
        }
        remove_field => ["[user_agent][os][major]"]
        remove_field => ["[user_agent][os][minor]"]
        remove_field => ["[user_agent][patch]"]
      }
    }
  }
}

=== 38-enhanced_url.pfelk
# 38-enhanced_url.pfelk
################################################################################
# Version: 23.08                                                               #
# Required: False - Optional                                                   #
# Description: URL parsing, normalization, and enrichment for url.original     #
# field(s) found in suricata and squid logs.                                   #
################################################################################
#
filter {
  if [url][original] {
    ruby {
      code => '
        require "addressable/uri"
        url = event.get("[url][original]")
        url_total_paths = 0
        # Length of url
        url_length = url.length
        # Total "paths" (ie: "/")
        url_total_paths = url.split("/").length - 1
        # If url after being cleaned or originally is only "/" then we will get -1 so need to say if -1 set to 0
        if url_total_paths == -1
          url_total_paths = 1
        end
        # url Contains non ascii
        url_has_non_ascii = !url.ascii_only?
        # url Contains non whitespace
        url_has_whitespace = url.match?(/\s/)
        # URL/HTTP is a best practice and not strict.
        begin
          url_parsed = Addressable::URI.parse(url)
          url_extension = url_parsed.extname
          url_query = url_parsed.query
          url_user = url_parsed.user
          url_password = url_parsed.password
          url_scheme = url_parsed.scheme
          url_port = url_parsed.port
          url_host = url_parsed.host
          # may not exist, but want to grab these incase log/event already (has) set these
          previous_url_extension = event.get("[url][extension]")
          previous_url_query = event.get("[url][query]")
          previous_url_user = event.get("[client][user][name]")
          previous_url_password = event.get("[client][user][password]")
          previous_url_scheme = event.get("[url][scheme]")
          previous_url_port = event.get("[url][port]")
          previous_url_host = event.get("[url][domain]")
          previous_url_scheme = event.get("[url][scheme]")
          if !url_extension.nil? && !url_extension.empty? && !defined?(previous_url_extension).nil?
            event.set("[url][extension]", url_extension[1..-1])
          end
          if !url_query.nil? && !url_query.empty? && !defined?(previous_url_query).nil?
            event.set("[url][query]", url_query)
          end
          if !url_user.nil? && !url_user.empty? && !defined?(previous_url_user).nil?
            event.set("[client][user][name]", url_user)
          end
          if !url_password.nil? && !url_password.empty? && !defined?(previous_url_password).nil?
            event.set("[client][user][password]", url_password)
          end
          #if !url_scheme.nil? && !url_scheme.empty? && !defined?(previous_url_scheme).nil?
          if !url_scheme.nil? && !url_scheme.empty?
            event.set("[url][scheme]", url_scheme)
          end
          if !url_port.nil? && !url_port.to_s.empty? && !defined?(previous_url_port).nil?
            event.set("[url][port]", url_port)
          end
          rescue Addressable::URI::InvalidURIError
          # Add a value so we know there was an erroneous url
          current_tagged_log = event.get("tags")
          tagged_value = "invalid url"
          # Field exists so append
          if !defined?(current_tagged_log).nil?
            # If multiple values append to existing array
            if current_tagged_log.is_a? Enumerable
              new_tagged_log = current_tagged_log.push(tagged_value)
              # Single value so create an array
            else
              new_tagged_log = [ current_tagged_log, tagged_value ]
            end
            event.set("tags", new_tagged_log)
            # Field doesn"t exist so safe to create
          else
            event.set("tags", tagged_value)
          end
          rescue ArgumentError => e
          # Add a value so we know there was a string error
          current_tagged_log = event.get("meta_log_tags")
          tagged_value = %Q"url error: #{e.message}"
          # Field exists so append
          if !defined?(current_tagged_log).nil?
            # If multiple values append to existing array
            if current_tagged_log.is_a? Enumerable
              new_tagged_log = current_tagged_log.push(tagged_value)
              # Single value so create an array
            else
              new_tagged_log = [ current_tagged_log, tagged_value ]
            end
            event.set("tags", new_tagged_log)
            # Field doesn"t exist so safe to create
          else
            event.set("tags", tagged_value)
          end
        end
        # Set additional event parameters
        event.set("[url][meta][total_length]", url_length)
        event.set("[url][meta][total_paths]", url_total_paths)
        event.set("[url][meta][has_non_ascii]", url_has_non_ascii)
        event.set("[url][meta][has_whitespace]", url_has_whitespace)
      '
      tag_on_exception =>  "_rubyexception-all-url_enrich"
    }
  }
}

=== 45-enhanced_private.pfelk
# 45-enhanced_private.pfelk
################################################################################
# Version: 24.11b                                                              #
# Required: False - Optional                                                   #
# Description: Adds customized kea.dhcp.client.subdomain via dictionary lookup #
# with domain and adds cusotmiazed GeoIP data for local IP address             #
################################################################################
#
filter {
  if "unbound" in [tags] or "squid" in [tags] {
    if [client][ip] {
      translate {
        source => "[client][ip]"
        target => "[client][subdomain]"
        ################################################################################
        ###             Edit referenced dictionary for local IP/Hostnames            ### 
        ################################################################################
        dictionary_path => "/etc/pfelk/databases/private-hostnames.csv"
        refresh_interval => 600
        refresh_behaviour => replace
        fallback => "%{[client][ip]}"
      }
      cidr {
        address => [ "%{[client][ip]}" ]
        network => [ "0.0.0.0/32", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "127.0.0.0/8", "::1/128", "169.254.0.0/16", "fe80::/10", "224.0.0.0/4", "ff00::/8", "255.255.255.255/32", "::" ]
        add_tag => "Private_Client_IP"
      }     
    }
  }
    if "kea-dhcp" in [tags] {
      if [kea][dhcp][client][ip] {
        translate {
          source => "[kea][dhcp][client][ip]"
          target => "[client][subdomain]"
          ################################################################################
          ###             Edit referenced dictionary for local IP/Hostnames            ### 
          ################################################################################
          dictionary_path => "/etc/pfelk/databases/private-hostnames.csv"
          refresh_interval => 600
          refresh_behaviour => replace
          fallback => "%{[kea][dhcp][client][ip]}"
        }
        cidr {
          address => [ "%{[kea][dhcp][client][ip]}" ]
          network => [ "0.0.0.0/32", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "127.0.0.0/8", "::1/128", "169.254.0.0/16", "fe80::/10", "224.0.0.0/4", "ff00::/8", "255.255.255.255/32", "::" ]
          add_tag => "Private_Client_IP"
        }     
      }
    }

    if "dhcp" in [tags] {
      if [dhcpv6][client][ip] {
        translate {
          source => "[dhcpv6][client][ip]"
          target => "[client][subdomain]"
          ################################################################################
          ###             Edit referenced dictionary for local IP/Hostnames            ### 
          ################################################################################
          dictionary_path => "/etc/pfelk/databases/private-hostnames.csv"
          refresh_interval => 600
          refresh_behaviour => replace
          fallback => "%{[dhcpv6][client][ip]}"
        }
        cidr {
          address => [ "%{[dhcpv6][client][ip]}" ]
          network => [ "0.0.0.0/32", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "127.0.0.0/8", "::1/128", "169.254.0.0/16", "fe80::/10", "224.0.0.0/4", "ff00::/8", "255.255.255.255/32", "::" ]
          add_tag => "Private_Client_IP"
        }     
      }
    }

    if "Private_Client_IP" in [tags] {
      mutate {
        ################################################################################
        ###                  Amend the values below as desired                       ###
        ################################################################################
        add_field => {   
          "[client][as][organization][name]" => "pfelk"
          "[client][geo][location]" => "32.309, -64.813" 
          "[client][geo][city_name]" => "City" 
          "[client][geo][country_name]" => "Country"
          "[client][geo][region_name]" => "State"
          "[client][geo][country_iso_code]" => "US"
        }
        ################################################################################
        lowercase => [ "[client][subdomain]" ]
      }
    }
  }

=== 46-private-firewall.pfelk
# 46-private-firewall.pfelk
################################################################################
# Version: 24.11 - TESTING                                                     #
# Required: False - Optional                                                   #
# Description: Adds customized source/destination.subdomain via dictionary     #
# lookup with domain and adds cusotmiazed GeoIP data for local IP address      #
################################################################################
#
filter {
  if "firewall" in [tags] {
    if [source][ip] {
      ### Check if source.ip address is private
      cidr {
        address => [ "%{[source][ip]}" ]
        network => [ "0.0.0.0/32", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "fe80::/10", "fc00::/7", "ff00::/8", "::1/128", "::" ]
        add_tag => "Private_Source_Firewall"
      }
      translate {
        source => "[source][ip]"
        target => "[source][subdomain]"
        ################################################################################
        ###             Edit referenced dictionary for local IP/Hostnames            ### 
        ################################################################################
        dictionary_path => "/etc/pfelk/databases/private-hostnames.csv"
        refresh_interval => 600
        refresh_behaviour => replace
        fallback => "%{[source][ip]}"
      }
      if "Private_Source_Firewall" in [tags] {
        mutate {
          ################################################################################
          ###                Amend pfelk.dev to your own domain name                   ###
          ###                                                                          ###
          ################################################################################
          # replace => { "[log][syslog][hostname]" => "%{[log][syslog][hostname]}.pfelk.dev" }
          ################################################################################
          ###                  Amend the values below as desired                       ###
          ################################################################################
          add_field => {   
            "[source][as][organization][name]" => "pfelk"
            "[source][geo][location]" => "32.309, -64.813" 
            "[source][geo][city_name]" => "City" 
            "[source][geo][country_name]" => "Country"
            "[source][geo][region_name]" => "State"
            "[source][geo][country_iso_code]" => "US"
          }
          ################################################################################
          lowercase => [ "[source][subdomain]" ]
          lowercase => [ "[log][syslog][hostname]" ]
        }
      }
    }
    if [destination][ip] {
      ### Check if destination.ip address is private
      cidr {
        address => [ "%{[destination][ip]}" ]
        network => [ "0.0.0.0/32", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "fe80::/10", "fc00::/7", "ff00::/8", "::1/128", "::" ]
        add_tag => "Private_Source_Firewall"
      }
      translate {
        source => "[destination][ip]"
        target => "[destination][subdomain]"
        ################################################################################
        ###             Edit referenced dictionary for local IP/Hostnames            ### 
        ################################################################################
        dictionary_path => "/etc/pfelk/databases/private-hostnames.csv"
        refresh_interval => 600
        refresh_behaviour => replace
        fallback => "%{[destination][ip]}"
      }
      if "Private_Source_Firewall" in [tags] {
        mutate {
          ################################################################################
          ###                Amend pfelk.dev to your own domain name                   ###
          ###                                                                          ###
          ################################################################################
          # replace => { "[log][syslog][hostname]" => "%{[log][syslog][hostname]}.pfelk.dev" }
          ################################################################################
          ###                  Amend the values below as desired                       ###
          ################################################################################
          add_field => {   
            "[destination][as][organization][name]" => "pfelk"
            "[destination][geo][location]" => "32.309, -64.813" 
            "[destination][geo][city_name]" => "City" 
            "[destination][geo][country_name]" => "Country"
            "[destination][geo][region_name]" => "State"
            "[destination][geo][country_iso_code]" => "US"
          }
          ################################################################################
          lowercase => [ "[destination][subdomain]" ]
          lowercase => [ "[log][syslog][hostname]" ]
        }
      }
    }
  }
}

=== 49-cleanup.pfelk
#49-cleanup.pfelk
################################################################################
# Version: 24.09a                                                              #
# Required: False - Recommended                                                #
# Description: Removed unwanted logs based on the process.pid field and        #
# additional fields. Additionally, pf.tcp.options is split (multiple values).  #
# Ameneds log.syslog.appname for openvpn value based on tag to openvpn.        #
################################################################################
#
# 
filter {
### Drops logs based on priority - amend as desired ###
#  if [log][syslog][priority] in ["78", "46", "45", "43"] {
#	drop { }
#  }
### Mutates log.syslog.appname value to openvpn based on openvpn tag allowing ###
#  if "openvpn" in [tags] {
#    mutate {
#      replace => [ "[log][syslog][appname]", "openvpn" ]
#    }
#  }
### Split multiple values witin pf.tcp.options ###
   mutate {
     remove_field => ["filter_message", "pfelk", "pfelk_csv"]
     split => { "[pf][tcp][options]" => ";" }
     split => { "[openvpn][client][sso]" => "," }
     split => { "[openvpn][client][ciphers]" => ":" }
     rename => { "message" => "[event][original]" }
   }
 ### Split multiple values wihtin pf.tcp.sequence_number ###
  ruby {
    code => '
      if event.get("[pf][tcp][sequence_number]")
        sequence_number = event.get("[pf][tcp][sequence_number]")
        if sequence_number.include?(":")
          start_num, end_num = sequence_number.split(":")
          event.set("[pf][tcp][sequence_number]", start_num.to_i)
          event.set("[pf][tcp][sequence_number_range_end]", end_num.to_i)
        else
          event.set("[pf][tcp][sequence_number]", sequence_number.to_i)
        end
      end
    '
  }
}

=== 50-outputs.pfelk
# 50-outputs.pfelk
################################################################################
# Version: 25.12a                                                              #
# Required: True                                                               #
# Description: Sends enriched logs to Elasticsearch.                           #
#                                                                              #
################################################################################
#
filter {
  if [log][syslog][appname] == "captiveportal" {
    mutate { add_field => { "[data_stream][namespace]" => "captiveportal" } }
  } else if [log][syslog][appname] == "dhcp" {
    mutate { add_field => { "[data_stream][namespace]" => "dhcp" } }
  } else if [log][syslog][appname] == "firewall" {
    mutate { add_field => { "[data_stream][namespace]" => "firewall" } }
  } else if "bind9" in [tags] or "dpinger" in [tags] or "ntpd" in [tags] or "web_portal" in [tags] {
    mutate { add_field => { "[data_stream][namespace]" => "firewall_processes" } }
  } else if [log][syslog][appname] == "haproxy" {
    mutate { add_field => { "[data_stream][namespace]" => "haproxy" } }
  } else if [log][syslog][appname] == "kea-dhcp" {
    mutate { add_field => { "[data_stream][namespace]" => "kea-dhcp" } }
  } else if [log][syslog][appname] == "nginx" {
    mutate { add_field => { "[data_stream][namespace]" => "nginx" } }
  } else if [log][syslog][appname] == "openvpn" {
    mutate { add_field => { "[data_stream][namespace]" => "openvpn" } }
  } else if [log][syslog][appname] == "unbound" {
    mutate { add_field => { "[data_stream][namespace]" => "unbound" } }
  } else if [log][syslog][appname] == "suricata" {
    mutate { add_field => { "[data_stream][namespace]" => "suricata" } }
  } else if [log][syslog][appname] == "snort" {
    mutate { add_field => { "[data_stream][namespace]" => "snort" } }
  } else if [log][syslog][appname] == "squid" {
    mutate { add_field => { "[data_stream][namespace]" => "squid" } }
  } else {
    mutate { add_field => { "[data_stream][namespace]" => "unknown" } }
  }
}
output {
  elasticsearch {
    data_stream => "true"
    data_stream_type => "logs"
    data_stream_dataset => "pfelk"
    ### X-Pack Security Method ###
    #[DOCKER]# hosts => ["https://es01:9200"]
    #[DOCKER]# ssl_enabled => true
    #[DOCKER]# ssl_certificate_authorities => ["/usr/share/logstash/config/certs/ca/ca.crt"]
    hosts => ["https://localhost:9200"] #[Disable if using Docker]
    user => "elastic" 
    password => "changeme"
    ssl_enabled => true
    ssl_certificate_authorities => ["/etc/logstash/config/certs/http_ca.crt"] #[Disable if using Docker]
    #[OPTIONAL]# ssl_verification_mode => full   # default; or 'certificate'/'none' (not recommended)
  }
}
